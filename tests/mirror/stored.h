// What the mirror tests read back from the store after a run: the mirror's
// record and its events.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "store/store.h"

namespace mirror::testing {

struct Ev {
  std::string level, kind, message;
  bool operator==(const Ev&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Ev& e) {
  return o << "{" << e.level << " " << e.kind << " " << e.message << "}";
}

inline store::Mirror reloadMirror(store::Store& s, int64_t id) {
  auto m = s.GetMirror(id);
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : store::Mirror{};
}

// The mirror's events, oldest first.
inline std::vector<Ev> eventsOf(store::Store& s, int64_t id) {
  auto list = s.ListEvents(1000);
  EXPECT_TRUE(list.ok());
  std::vector<Ev> out;
  if (!list.ok()) return out;
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (it->MirrorID == id) out.push_back({it->Level, it->Kind, it->Message});
  }
  return out;
}

}  // namespace mirror::testing
