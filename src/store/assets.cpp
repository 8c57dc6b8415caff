// The release asset ledger: one row per backed-up asset and mirror.
#include <unordered_set>

#include "store/store.h"

namespace store {
namespace {

// scanAsset reads these columns by position, so a change in their order or number must be made
// there as well. The FROM clause is left to withSelect.
constexpr const char* kAssetSelect =
    "SELECT id, mirror_id, asset_id, tag, name, path, size, downloaded_at, uploaded_at";

std::string withSelect(const char* from) { return std::string(kAssetSelect) + "\n" + from; }

// Expects a statement that stands on a row. Only uploaded_at is read as nullable: it stays null
// until an upload is recorded.
ReleaseAsset scanAsset(const sql::Stmt& st) {
  ReleaseAsset a;
  a.ID = st.Int(0);
  a.MirrorID = st.Int(1);
  a.AssetID = st.Int(2);
  a.Tag = st.Text(3);
  a.Name = st.Text(4);
  a.Path = st.Text(5);
  a.Size = st.Int(6);
  a.DownloadedAt = parseRequiredTS(st.Text(7));
  a.UploadedAt = parseTS(st.NullableText(8));
  return a;
}

}  // namespace

// An asset without a row is an ok result holding nullopt; an error status means the query itself
// failed. The statement is declared after the lease, so it is destroyed before the connection
// returns to the pool.
core::Result<std::optional<ReleaseAsset>> Store::GetAsset(int64_t mirrorID, int64_t assetID) {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  auto st = (*lease)->Prepare(withSelect("FROM release_assets WHERE mirror_id=? AND asset_id=?"));
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(mirrorID, assetID); !b.ok()) return b;
  auto row = st->Step();
  if (!row.ok()) return row.status();
  if (!*row) return std::optional<ReleaseAsset>();
  return std::optional<ReleaseAsset>(scanAsset(*st));
}

// A row that conflicts with an existing one is skipped without an error, and the old tag, path and
// size stay. VALUES belongs inside the string because the PostgreSQL form appends its ON CONFLICT
// clause behind it.
core::Status Store::AddAsset(int64_t mirrorID, int64_t assetID, std::string_view tag,
                             std::string_view name, std::string_view path, int64_t size) {
  return write(dialect_.InsertOrIgnore(
                   "release_assets(mirror_id, asset_id, tag, name, path, size, downloaded_at) "
                   "VALUES(?,?,?,?,?,?,?)"),
               mirrorID, assetID, tag, name, path, size, fmtTS(core::Now()));
}

// Being an insert that ignores conflicts, this does not mark a row AddAsset has already made; that
// takes MarkAssetUploaded. The time is read once so that both columns hold the same value.
core::Status Store::AddAssetUploaded(int64_t mirrorID, int64_t assetID, std::string_view tag,
                                     std::string_view name, std::string_view path, int64_t size) {
  const std::string now = fmtTS(core::Now());
  return write(dialect_.InsertOrIgnore("release_assets(mirror_id, asset_id, tag, name, path, size, "
                                       "downloaded_at, uploaded_at)\n"
                                       "VALUES(?,?,?,?,?,?,?,?)"),
               mirrorID, assetID, tag, name, path, size, now, now);
}

core::Result<std::vector<ReleaseAsset>> Store::ListAssets(int64_t mirrorID) {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  auto st = (*lease)->Prepare(withSelect("FROM release_assets WHERE mirror_id=? ORDER BY id"));
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(mirrorID); !b.ok()) return b;
  return st->Collect(scanAsset);
}

// Takes the row's own id, not the asset_id. A repeated call overwrites the earlier time.
core::Status Store::MarkAssetUploaded(int64_t id) {
  return write("UPDATE release_assets SET uploaded_at=? WHERE id=?", fmtTS(core::Now()), id);
}

// Lists, then deletes row by row without a transaction: a failed delete
// leaves the later rows for the next call, and the paths returned so far
// (the failing row's included) tell the caller which files to remove.
Store::DeletedAssets Store::DeleteAssetsOutsideTags(int64_t mirrorID,
                                                    const std::vector<std::string>& keep) {
  DeletedAssets out;
  std::unordered_set<std::string> kept(keep.begin(), keep.end());
  // The rows are copied out and the read lease is given back before the first delete, so this call
  // holds no reading connection while it writes.
  auto rows = ListAssets(mirrorID);
  if (!rows.ok()) {
    out.status = rows.status();
    return out;
  }
  for (const auto& a : *rows) {
    // Tags are compared exactly. With keep {"v2"}, a row tagged "v1" or "V2" is deleted; an empty
    // keep deletes every row of the mirror.
    if (kept.count(a.Tag)) continue;
    if (!a.Path.empty()) out.paths.push_back(a.Path);
    if (auto st = write("DELETE FROM release_assets WHERE id=?", a.ID); !st.ok()) {
      out.status = st;
      return out;
    }
  }
  return out;
}

}  // namespace store
