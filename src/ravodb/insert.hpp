// Multi-row INSERT builder: a batch of rows becomes one statement and one round trip.
#pragma once

#include "ravodb/cell.hpp"

#include "base/result.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace ravo::ravodb {

// One multi-row INSERT under construction. The text is always complete up to the last added
// row and is appended in place, never rebuilt:
//   INSERT INTO t (a, b) VALUES (1,'x'),(2,NULL)
class Insert {
 public:
  // Use NewInsert, which checks the names.
  Insert() = default;

  // Appends one row. A value count that differs from the column count fails with
  // "ravodb: insert row has %d values, want %d" and leaves the builder unchanged.
  base::Result<void> Row(const Cells& vals);
  // The statement text; "ravodb: empty insert batch" when no row was added. May be called
  // again, and rows may still be added afterwards.
  base::Result<std::string> SQL() const;
  // The statement text as built so far (no copy; empty VALUES until a row is added).
  const std::string& Text() const { return sb_; }
  // Gives the statement text away without a copy; the builder is spent afterwards.
  std::string TakeText() && { return std::move(sb_); }
  // Makes room for about this many more bytes of statement text, so that a large batch is
  // not copied again and again as it grows.
  void Reserve(std::size_t more) { sb_.reserve(sb_.size() + more); }

  const std::string& Table() const { return table_; }
  const std::vector<std::string>& Cols() const { return cols_; }
  std::size_t Rows() const { return rows_; }

 private:
  friend base::Result<Insert> NewInsert(std::string table, std::vector<std::string> cols);

  std::string table_;
  std::vector<std::string> cols_;
  std::string sb_;
  std::size_t rows_ = 0;
};

// Starts a batch for table and cols; the first invalid name fails it
// (ValidIdent("table"/"column")).
base::Result<Insert> NewInsert(std::string table, std::vector<std::string> cols);

}  // namespace ravo::ravodb
