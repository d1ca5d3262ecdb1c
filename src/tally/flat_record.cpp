/*
 * Turns the names of a shape into indices and stores a record's texts under them. RolesOf tells
 * where an element name belongs, so a reader can put its text in the right slot, while
 * FlatRecordFromTree fills the same slots from a finished element tree. One FlatRecord serves many
 * elements in turn: Begin must come first for each, then fields are set and rows added, and what
 * was read earlier is overwritten.
 */
#include "tally/flat_record.h"

#include <algorithm>

#include "tally/xml_stream.h"

namespace brenvault::tally {
namespace {

// The index is narrowed to one byte and 0xFF means "none", so a list may hold at most 255 names.
uint8_t IndexOf(const std::vector<std::string_view>& names, std::string_view name) {
  const auto found = std::find(names.begin(), names.end(), name);
  return found == names.end() ? FlatRecordShape::Roles::kNone : static_cast<uint8_t>(found - names.begin());
}

}  // namespace

FlatRecordShape::Roles FlatRecordShape::RolesOf(std::string_view name) const {
  Roles roles;
  roles.field = IndexOf(fields, name);
  for (size_t kind = 0; kind < rows.size() && kind < Roles::kMaxRowKinds; ++kind) {
    if (rows[kind].name == name) roles.row_kind = static_cast<uint8_t>(kind);
    roles.row_field[kind] = IndexOf(rows[kind].fields, name);
  }
  return roles;
}

FlatRecord::FlatRecord(const FlatRecordShape& shape)
    : fields_(shape.fields.size()), rows_(shape.rows.size()), row_counts_(shape.rows.size(), 0) {
  for (const FlatRecordShape::RowKind& kind : shape.rows) row_widths_.push_back(kind.fields.size());
}

// Only a view of the name is kept, so its characters must outlive their use here. Zeroing the
// counts turns the old rows into spares.
void FlatRecord::Begin(std::string_view name) {
  name_ = name;
  for (std::string& field : fields_) field.clear();
  std::fill(row_counts_.begin(), row_counts_.end(), 0);
}

// After a record with three rows, the next record's first three calls reuse them and a fourth
// grows the vector. That growth can move the rows, so a returned reference holds only until the
// next call for this kind.
FlatRecord::Row& FlatRecord::AddRow(size_t kind) {
  std::vector<Row>& rows = rows_[kind];
  size_t& count = row_counts_[kind];
  if (count == rows.size()) {
    rows.push_back(Row{std::vector<std::string>(row_widths_[kind])});
  } else {
    for (std::string& field : rows[count].fields) field.clear();
  }
  return rows[count++];
}

FlatRecord FlatRecordFromTree(const XmlNode& element, const FlatRecordShape& shape) {
  FlatRecord record(shape);
  record.Begin(element.name);
  for (size_t i = 0; i < shape.fields.size(); ++i)
    record.MutableField(i) = element.ChildText(shape.fields[i]);
  for (const XmlNode& child : element.children) {
    for (size_t kind = 0; kind < shape.rows.size(); ++kind) {
      if (child.name != shape.rows[kind].name) continue;
      FlatRecord::Row& row = record.AddRow(kind);
      const std::vector<std::string_view>& names = shape.rows[kind].fields;
      for (size_t i = 0; i < names.size(); ++i) row.fields[i] = child.ChildText(names[i]);
    }
  }
  return record;
}

}  // namespace brenvault::tally
