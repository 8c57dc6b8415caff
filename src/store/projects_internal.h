// Inside the store only: the project and binding statements that heartbeats
// (devices.cpp) and the project operations (projects.cpp) share, and the
// device listing on a connection the caller already holds (a thread never
// holds two leases, so ListProjects cannot call ListDevices itself).
//
// Each runs on the connection (or transaction) it is given, on the thread
// that holds its lease.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "store/db.h"
#include "store/records.h"

namespace store {

// Creates the project (recording deviceID as its creator) or un-archives it,
// taking name when it is not empty; then reads its id.
core::Result<int64_t> upsertProject(sql::Conn& c, std::string_view key, std::string_view name,
                                    std::string_view deviceID, std::string_view ts);
// Creates the binding or replaces its local path, also by an empty one.
core::Status upsertBinding(sql::Conn& c, int64_t projectID, std::string_view deviceID,
                           std::string_view localPath, std::string_view ts);
// One project of a heartbeat: its key (normalised), the reported name and
// the working copy's local path.
struct ProjectReport {
  std::string_view key;
  std::string_view name;
  std::string_view localPath;
};
// Both of the above for each report, inside the caller's transaction: the
// projects, then their bindings to deviceID, each in list order, with the
// same outcome; rows the upserts would leave as they are are not written,
// and the others go in multi-row statements (store/multi_row.h). Keys are
// unique in the list; the texts are bound without copies, so they must
// outlive the call.
core::Status upsertProjectTx(sql::Tx& tx, const std::vector<ProjectReport>& reports,
                             std::string_view deviceID, std::string_view ts);

core::Result<std::vector<Device>> listDevices(sql::Conn& c);

}  // namespace store
