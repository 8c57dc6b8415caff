// The store's schema on PostgreSQL: the same seven tables, back-fills and
// added columns as on SQLite, in PostgreSQL's words.
//
// Column types keep SQLite's values: every integer (ids, sizes, counts,
// intervals and the 0/1 flags) is BIGINT, every time the same RFC 3339 text.
// Every text column collates as "C", so comparisons and orders are byte-wise
// as SQLite's are, whatever the database's default collation. Ids come from
// identity columns, which like AUTOINCREMENT never give an id twice. The
// tables without an integer key get a `rowid` identity column standing in
// for SQLite's implicit one, so "ORDER BY rowid" keeps insertion order.
//
// Migrate runs in one transaction under an advisory lock, so processes that
// start at the same moment on an empty database take turns: the first
// creates, the others find everything in place. It runs at every start.
//
// Migrate is safe to call from any thread; it takes a write lease.
#pragma once

#include "core/status.h"
#include "store/pg_db.h"

namespace store::pg {

// Creates or upgrades the schema; errors are wrapped as "migrate: ...".
core::Status Migrate(Pool& pool);

}  // namespace store::pg
