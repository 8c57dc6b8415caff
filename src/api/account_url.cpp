#include "api/account_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

#include "core/text.h"
#include "github/public_urls.h"

namespace api {

core::Result<std::string> parseAccountURL(std::string_view input) {
  auto invalid = [input](std::string_view why = {}) {
    std::string m = "invalid account url: " + std::string(input);
    if (!why.empty()) m += ": " + std::string(why);
    return core::Errorf(std::move(m));
  };
  std::string_view in = core::TrimSpace(input);
  if (!in.starts_with("https://") && !in.starts_with("http://")) return invalid();
  auto u = boost::urls::parse_uri(in);
  if (!u) return invalid();
  if (u->has_port() || !core::EqualFoldASCII(u->encoded_host(), github::kWebHost)) {
    return invalid("not on " + std::string(github::kWebHost));
  }
  std::vector<std::string> segments;
  for (auto seg : u->segments()) {
    if (!seg.empty()) segments.push_back(seg);
  }
  if (segments.empty()) return invalid("names no account");
  if (segments.size() > 1) return invalid("names a repository, not an account");
  // Dot segments are no names, and a path made of them would not stay the
  // one segment it is here on its way to the API.
  if (segments[0] == "." || segments[0] == "..") return invalid("names no account");
  return segments[0];
}

}  // namespace api
