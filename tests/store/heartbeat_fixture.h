// Heartbeats for the device and project tests.
#pragma once

#include <string>
#include <vector>

#include "store_fixture.h"

namespace store::testing {

inline core::Time at(const std::string& rfc3339) { return *core::ParseRFC3339(rfc3339); }

inline HeartbeatProject proj(std::string key, std::string name = "", std::string localPath = "") {
  HeartbeatProject p;
  p.ProjectKey = std::move(key);
  p.Name = std::move(name);
  p.LocalPath = std::move(localPath);
  return p;
}

// The device's name defaults to its id.
inline Heartbeat beat(std::string device, std::vector<HeartbeatProject> projects = {},
                      std::string name = "", std::string os = "linux") {
  Heartbeat hb;
  hb.DeviceID = std::move(device);
  hb.Name = name.empty() ? hb.DeviceID : std::move(name);
  hb.OS = std::move(os);
  hb.Projects = std::move(projects);
  return hb;
}

class HeartbeatTest : public StoreTest {
 protected:
  void send(const Heartbeat& hb) {
    auto st = store_->UpsertHeartbeat(hb);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // Every row of a select (one text column "r") joined, for comparing states.
  std::string rows(const std::string& select) {
    return raw("SELECT " + db_->Joined("r", " ; ") + " FROM (" + select + ") AS q");
  }
};

}  // namespace store::testing
