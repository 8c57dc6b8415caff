// Inside the store only: a heartbeat's project and binding writes
// (projects.cpp, called by devices.cpp), and the device listing on a
// connection the caller already holds (a thread never holds two leases, so
// ListProjects cannot call ListDevices itself).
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

// One project of a heartbeat: its key (normalised), the reported name and
// the working copy's local path.
struct ProjectReport {
  std::string_view key;
  std::string_view name;
  std::string_view localPath;
};
// Upserts each report's project (recording deviceID as the creator of a new
// one, un-archiving, taking a name that is not empty) and its binding to
// deviceID (taking the local path, also an empty one), inside the caller's
// transaction: the projects, then the bindings, each in list order; rows
// the upserts would leave as they are are not written, and the others go
// in multi-row statements (store/multi_row.h). Keys are unique in the list;
// the texts are bound without copies, so they must outlive the call.
core::Status upsertProjectTx(sql::Tx& tx, const std::vector<ProjectReport>& reports,
                             std::string_view deviceID, std::string_view ts);

core::Result<std::vector<Device>> listDevices(sql::Conn& c);

}  // namespace store
