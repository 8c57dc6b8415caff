// The event log: appending never fails the caller; listing newest first.
#include <fmt/format.h>

#include "core/log.h"
#include "store/store.h"

namespace store {
namespace {

Event scanEvent(const sql::Stmt& st) {
  Event e;
  e.ID = st.Int(0);
  e.TS = parseRequiredTS(st.Text(1));
  e.Level = st.Text(2);
  e.Kind = st.Text(3);
  if (!st.IsNull(4)) e.MirrorID = st.Int(4);
  e.Message = st.Text(5);
  return e;
}

}  // namespace

void Store::AddEvent(int64_t mirrorID, std::string_view level, std::string_view kind,
                     std::string_view message) {
  std::optional<int64_t> id;
  if (mirrorID > 0) id = mirrorID;
  // The event log reports on work that must not be disturbed by it; a lost
  // event is only worth a line on stderr, without the log's time prefix.
  if (auto st = write("INSERT INTO events(ts, level, kind, mirror_id, message) VALUES(?,?,?,?,?)",
                      fmtTS(core::Now()), level, kind, id, message);
      !st.ok()) {
    core::WriteStderr(fmt::format("ferncot: add event: {}\n", st.message()));
  }
}

core::Result<std::vector<Event>> Store::ListEvents(int limit) {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  auto st = (*lease)->Prepare(
      "SELECT id, ts, level, kind, mirror_id, message FROM events ORDER BY id DESC LIMIT ?");
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(limit); !b.ok()) return b;
  return st->Collect(scanEvent);
}

}  // namespace store
