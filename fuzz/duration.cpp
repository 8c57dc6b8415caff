// Duration texts (FERNCOT_DEFAULT_INTERVAL): any bytes parse or fail with
// an error text, and a sign in front behaves as a sign.
#include <string>

#include "check.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(fuzz::Text(data, size));
  auto d = config::ParseDuration(s);
  if (!d.ok()) {
    CHECK(d.status().message().rfind("time: ", 0) == 0, fuzz::Show(d.status().message()));
    return 0;
  }
  if (s.empty() || s[0] == '-' || s[0] == '+') return 0;
  CHECK(d->count() >= 0, fuzz::Show(s));
  auto neg = config::ParseDuration("-" + s);
  CHECK(neg.ok() && *neg == -*d, fuzz::Show(s) + " negated");
  auto pos = config::ParseDuration("+" + s);
  CHECK(pos.ok() && *pos == *d, fuzz::Show(s) + " with a plus sign");
  // One more component of zero changes nothing.
  auto more = config::ParseDuration(s + "0s");
  CHECK(more.ok() && *more == *d, fuzz::Show(s) + " followed by 0s");
  return 0;
}
