// Account URLs: the GitHub user or organisation an operator names for an
// import, as its page address on GitHub's web host ("https://github.com/ORG").
//
// A pure function, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace api {

// The account login of an http(s) URL on GitHub's web host whose path is
// one segment ("https://github.com/ORG", a trailing "/" allowed; user info,
// query and fragment ignored, the host compared without regard to case).
// Scheme-less text ("github.com/ORG") is refused, as parseSource refuses it
// for mirrors. Otherwise the error "invalid account url: " + the input as
// given, followed by why when that is not obvious: ": not on github.com",
// ": names no account", ": names a repository, not an account".
core::Result<std::string> parseAccountURL(std::string_view input);

}  // namespace api
