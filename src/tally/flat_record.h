// A record whose decoder reads only texts: fields of the record's root and of its rows. Such a record
// is read straight from the parser's events into reused storage, without an element tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvault::tally {

struct XmlNode;

// The element names a decoder reads. Indices into `fields` and `rows` (and into a row kind's `fields`)
// are how it finds the texts again in a FlatRecord.
struct FlatRecordShape {
  struct RowKind {
    std::string_view name;
    std::vector<std::string_view> fields;
  };
  std::vector<std::string_view> fields;
  std::vector<RowKind> rows;

  // Where a name stands: as a field of the root, as a row kind, as a field of each row kind; kNone
  // where it does not. A shape has at most kMaxRowKinds row kinds.
  struct Roles {
    static constexpr size_t kMaxRowKinds = 4;
    static constexpr uint8_t kNone = 0xFF;
    uint8_t field = kNone;
    uint8_t row_kind = kNone;
    uint8_t row_field[kMaxRowKinds] = {kNone, kNone, kNone, kNone};
  };
  [[nodiscard]] Roles RolesOf(std::string_view name) const;
};

// The texts of one record, as its element tree would give them: a field is the character data of the
// last child of that name (a repeated field overrides the earlier one), its own text only, "" when
// there is none; rows are the root's children of a row kind, in document order.
class FlatRecord {
 public:
  struct Row {
    std::vector<std::string> fields;
  };

  FlatRecord() = default;
  explicit FlatRecord(const FlatRecordShape& shape);

  [[nodiscard]] std::string_view name() const { return name_; }
  [[nodiscard]] const std::string& Field(size_t index) const { return fields_[index]; }
  [[nodiscard]] std::span<const Row> Rows(size_t kind) const {
    return {rows_[kind].data(), row_counts_[kind]};
  }

  // Starts a new record, keeping the storage of the last one.
  void Begin(std::string_view name);
  std::string& MutableField(size_t index) { return fields_[index]; }
  Row& AddRow(size_t kind);

 private:
  std::string_view name_;
  std::vector<std::string> fields_;
  std::vector<std::vector<Row>> rows_;  // grows, never shrinks: rows past the count are spare storage
  std::vector<size_t> row_counts_;
  std::vector<size_t> row_widths_;
};

// The record an element tree gives: what reading the same element from the parser's events must equal.
FlatRecord FlatRecordFromTree(const XmlNode& element, const FlatRecordShape& shape);

}  // namespace brenvault::tally
