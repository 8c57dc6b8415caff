// Base64 in the standard alphabet with "=" padding (RFC 4648, section 4), as
// HTTP basic authentication wants it. A pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::string EncodeBase64(std::string_view data);

}  // namespace core
