// Project keys: every remote address of a working copy normalises without
// failing, blank text gives the empty key, and a key normalises to itself
// wherever the rules leave nothing for a second pass to read differently.
#include "domain/project_key.h"

#include "check.h"
#include "core/text.h"

namespace {

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The keys that the rules themselves do not keep stable, so a second pass
// may change them: a user name before the host, which the host:path forms
// keep and a URL drops; "%", "?" and "#", which the host:path forms keep
// as they are and a URL reads as an escape, a query or a fragment; and a
// path that still ends in ".git", "/" or a blank once its one ending is cut.
bool secondPassMayChange(std::string_view key) {
  return key.find_first_of("@%?#") != std::string_view::npos || endsWith(key, ".git") ||
         endsWith(key, "/") || core::TrimSpace(key).size() != key.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const std::string key = domain::NormalizeProjectKey(in);
  CHECK(key.empty() == core::TrimSpace(in).empty(), fuzz::Show(in) + " -> " + fuzz::Show(key));
  if (secondPassMayChange(key)) return 0;
  const std::string again = domain::NormalizeProjectKey(key);
  CHECK(again == key, fuzz::Show(in) + " -> " + fuzz::Show(key) + " -> " + fuzz::Show(again));
  return 0;
}
