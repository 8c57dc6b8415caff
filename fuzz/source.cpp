// Source locations of new mirrors: any text is a source or "invalid source
// url"; a source names an owner and a repository, and its canonical URL is
// itself a source that parses to the same.
#include "api/source.h"

#include "check.h"

namespace {

std::string show(const api::Source& s) {
  return "host " + fuzz::Show(s.host) + " owner " + fuzz::Show(s.owner) + " repo " +
         fuzz::Show(s.repo) + " url " + fuzz::Show(s.sourceURL);
}

bool plainSegment(const std::string& s) {
  return !s.empty() && s.find_first_of("/\\") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  auto s = api::parseSource(in);
  if (!s.ok()) {
    CHECK(s.status().message() == "invalid source url", fuzz::Show(s.status().message()));
    return 0;
  }
  CHECK(plainSegment(s->owner) && plainSegment(s->repo), fuzz::Show(in) + ": " + show(*s));
  auto again = api::parseSource(s->sourceURL);
  CHECK(again.ok(), fuzz::Show(in) + ": " + show(*s) + " does not parse again");
  CHECK(again->host == s->host && again->owner == s->owner && again->repo == s->repo &&
            again->sourceURL == s->sourceURL,
        fuzz::Show(in) + ": " + show(*s) + " parses again as " + show(*again));
  return 0;
}
