/*
 * Builds a multi-row INSERT as one growing string: NewInsert checks the names and writes the head
 * up to VALUES, Row appends one tuple per call, and SQL copies the text out once a row exists.
 */
#include "ravodb/insert.hpp"

#include "base/format.hpp"

namespace ravo::ravodb {

base::Result<Insert> NewInsert(std::string table, std::vector<std::string> cols) {
  RAVO_TRY(ValidIdent("table", table));
  for (const auto& c : cols) RAVO_TRY(ValidIdent("column", c));
  Insert b;
  b.sb_ = "INSERT INTO " + table + " (";
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) b.sb_ += ", ";
    b.sb_ += cols[i];
  }
  b.sb_ += ") VALUES ";
  b.table_ = std::move(table);
  b.cols_ = std::move(cols);
  return b;
}

base::Result<void> Insert::Row(const Cells& vals) {
  if (vals.size() != cols_.size()) {
    return base::Errorf("ravodb: insert row has %d values, want %d", vals.size(), cols_.size());
  }
  // The comma goes before a tuple, not after it, so the text ends cleanly after any row: "(1,'x')"
  // then "(1,'x'),(2,NULL)".
  if (rows_ > 0) sb_ += ',';
  sb_ += '(';
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (i > 0) sb_ += ',';
    AppendLiteral(sb_, vals[i]);
  }
  sb_ += ')';
  ++rows_;
  return base::Ok();
}

base::Result<std::string> Insert::SQL() const {
  if (rows_ == 0) return base::Error("ravodb: empty insert batch");
  return base::Result<std::string>(boost::system::in_place_value, sb_);
}

}  // namespace ravo::ravodb
