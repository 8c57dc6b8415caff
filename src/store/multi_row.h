// MultiRow: one statement written for many rows at once, as "INSERT ...
// VALUES(...),(...)" or "... IN (?,?)".
//
// A statement's own cost (stepping into it, opening its cursors, its
// statement journal) is most of what a short write costs SQLite, so a list
// of rows goes in multi-row forms of the one statement. The rows are taken
// in chunks whose sizes are powers of two up to kMaxRows, so each statement
// has at most a handful of texts, each prepared once per connection; the
// text for one row is the plain statement. A multi-row statement applies
// its rows in order and fails as a whole, so inside a transaction or
// savepoint the outcome is that of the rows' statements one after another.
//
// Immutable after construction; safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/status.h"
#include "store/db.h"

namespace store::sql {

class MultiRow {
 public:
  static constexpr size_t kMaxRows = 32;

  // The text for n rows is head, n copies of row joined by ",", then tail.
  MultiRow(std::string_view head, std::string_view row, std::string_view tail);

  // The text for a chunk's row count (a power of two up to kMaxRows).
  const std::string& Text(size_t rows) const;

  // Runs the statement for rows [0, n) on c, in chunks of a power of two
  // up to kMaxRows, largest first: bindRow(stmt, first, i) binds row i
  // from parameter first on (with Stmt::BindBorrowed, so what it binds
  // must outlive the call). The first error ends the walk and is returned.
  template <typename BindRow>
  core::Status Exec(Conn& c, size_t n, BindRow&& bindRow) const {
    return Chunks(n, [&](size_t first, size_t count) -> core::Status {
      auto st = c.Prepare(Text(count));
      if (!st.ok()) return st.status();
      for (size_t i = 0; i < count; i++) {
        if (auto b = bindRow(*st, static_cast<int>(1 + params_ * i), first + i); !b.ok()) {
          return b;
        }
      }
      return st->Exec();
    });
  }

 private:
  // Calls chunk(first, count) for consecutive chunks that cover rows
  // [0, n) in order, each count a power of two up to kMaxRows, largest
  // first; the first error ends the walk and is returned.
  template <typename Fn>
  static core::Status Chunks(size_t n, Fn&& chunk) {
    size_t first = 0;
    while (first < n) {
      size_t count = kMaxRows;
      while (count > n - first) count /= 2;
      if (auto st = chunk(first, count); !st.ok()) return st;
      first += count;
    }
    return core::OkStatus();
  }

  static constexpr size_t kTexts = 6;  // 1, 2, 4, ... kMaxRows
  std::array<std::string, kTexts> texts_;
  size_t params_ = 0;  // parameters in one row
};

}  // namespace store::sql
