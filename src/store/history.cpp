// The kept history: one row per ref value that a sync run kept from being
// overwritten by its source. The refs themselves live in the bare
// repositories; the rows are their listing, so the API and the console need
// no git to show them. Like events and ledger rows, they stay when their
// mirror is deleted.
#include "store/store.h"

namespace store {
namespace {

HistoryEntry scanHistory(const sql::Stmt& st) {
  HistoryEntry h;
  h.ID = st.Int(0);
  h.MirrorID = st.Int(1);
  h.Ref = st.Text(2);
  h.KeptRef = st.Text(3);
  h.Old = st.Text(4);
  h.New = st.Text(5);
  h.At = parseRequiredTS(st.Text(6));
  return h;
}

}  // namespace

core::Status Store::AddHistory(int64_t mirrorID, const std::vector<HistoryEntry>& entries) {
  if (entries.empty()) return core::OkStatus();
  auto lease = db_->Write();
  if (!lease.ok()) return lease.status();
  auto tx = sql::Tx::Begin(*lease);
  if (!tx.ok()) return tx.status();
  // Last entry first: the listing goes by id, newest first, and so shows a
  // run's entries in the order given.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const HistoryEntry& h = *it;
    if (auto st = tx->conn().Run(
            "INSERT INTO kept_refs(mirror_id, ref, kept_ref, old, new, at) VALUES(?,?,?,?,?,?)",
            mirrorID, h.Ref, h.KeptRef, h.Old, h.New, fmtTS(h.At));
        !st.ok()) {
      return st;
    }
  }
  auto st = tx->Commit();
  mirrorsChanged();
  return st;
}

core::Result<std::vector<HistoryEntry>> Store::ListHistory(int64_t mirrorID) {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  auto st = (*lease)->Prepare(
      "SELECT id, mirror_id, ref, kept_ref, old, new, at FROM kept_refs WHERE mirror_id=? "
      "ORDER BY id DESC");
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(mirrorID); !b.ok()) return b;
  return st->Collect(scanHistory);
}

core::Result<std::map<int64_t, int64_t>> Store::CountHistory() {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  auto st = (*lease)->Prepare("SELECT mirror_id, COUNT(1) FROM kept_refs GROUP BY mirror_id");
  if (!st.ok()) return st.status();
  std::map<int64_t, int64_t> counts;
  if (auto s = st->EachRow([&] { counts[st->Int(0)] = st->Int(1); }); !s.ok()) return s;
  return counts;
}

core::Result<int64_t> Store::CountHistory(int64_t mirrorID) {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  auto st = (*lease)->Prepare("SELECT COUNT(1) FROM kept_refs WHERE mirror_id=?");
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(mirrorID); !b.ok()) return b;
  auto row = st->Step();
  if (!row.ok()) return row.status();
  if (!*row) return sql::NoRows();
  return st->Int(0);
}

core::Status Store::DeleteHistoryBefore(int64_t mirrorID, const core::Time& cutoff) {
  auto st = write("DELETE FROM kept_refs WHERE mirror_id=? AND at<?", mirrorID, fmtTS(cutoff));
  mirrorsChanged();
  return st;
}

}  // namespace store
