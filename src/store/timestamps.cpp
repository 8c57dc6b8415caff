// The stored form of times (UTC RFC 3339, whole seconds) and its reading.
#include "store/store.h"

namespace store {

std::string fmtTS(const core::Time& t) { return core::FormatStored(t); }

std::optional<std::string> fmtTSOrNull(const std::optional<core::Time>& t) {
  if (!t) return std::nullopt;
  return fmtTS(*t);
}

std::optional<core::Time> parseTS(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return core::ParseRFC3339(*s);
}

core::Time parseRequiredTS(const std::string& s) {
  return core::ParseRFC3339(s).value_or(core::Time{});
}

}  // namespace store
