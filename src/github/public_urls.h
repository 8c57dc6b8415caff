// GitHub's public service: its web host and the default base URLs of its
// REST API and of release-asset uploads. Header only, so that the settings
// can name the defaults without linking the client.
#pragma once

#include <string_view>

namespace github {

// The host name of GitHub's web service: a mirror whose Host equals it is a
// GitHub source.
inline constexpr std::string_view kWebHost = "github.com";
inline constexpr std::string_view kDefaultAPI = "https://api.github.com";
inline constexpr std::string_view kDefaultUploads = "https://uploads.github.com";

}  // namespace github
