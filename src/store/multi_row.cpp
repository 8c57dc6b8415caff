/*
 * Builds the text for each chunk size up front, so that Text is only a lookup.
 */
#include "store/multi_row.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace store::sql {

static_assert(MultiRow::kMaxRows == size_t{1} << 5, "one text per power of two up to kMaxRows");

// Even a quoted "?" in row counts, which would shift the parameter numbers Exec hands to bindRow.
MultiRow::MultiRow(std::string_view head, std::string_view row, std::string_view tail)
    : params_(static_cast<size_t>(std::count(row.begin(), row.end(), '?'))) {
  for (size_t i = 0; i < kTexts; i++) {
    std::string& t = texts_[i];
    t = head;
    for (size_t r = 0; r < (size_t{1} << i); r++) {
      if (r > 0) t += ',';
      t += row;
    }
    t += tail;
  }
}

const std::string& MultiRow::Text(size_t rows) const {
  assert(std::has_single_bit(rows) && rows <= kMaxRows);
  // The exponent is the index: 8 is 2^3, so texts_[3].
  return texts_[std::countr_zero(rows)];
}

}  // namespace store::sql
