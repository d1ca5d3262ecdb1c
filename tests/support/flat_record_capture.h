// Reads the same records twice, as element trees and straight from the parser's events, so a test or
// a fuzz target can hold the two readings against each other.
#pragma once

#include <string>
#include <vector>

#include "tally/flat_record.h"
#include "tally/xml_stream.h"

namespace brenvault::testing {

// A record's texts in plain containers: fields, then per row kind its rows' fields.
struct CapturedRecord {
  std::vector<std::string> fields;
  std::vector<std::vector<std::vector<std::string>>> rows;
  bool operator==(const CapturedRecord&) const = default;
};

inline CapturedRecord Captured(const tally::FlatRecord& record, const tally::FlatRecordShape& shape) {
  CapturedRecord captured;
  for (size_t i = 0; i < shape.fields.size(); ++i) captured.fields.push_back(record.Field(i));
  for (size_t kind = 0; kind < shape.rows.size(); ++kind) {
    auto& rows = captured.rows.emplace_back();
    for (const tally::FlatRecord::Row& row : record.Rows(kind)) rows.push_back(row.fields);
  }
  return captured;
}

// Takes every element named `name` under the collection, keeping all it holds as a tree.
class TreeRecordCapture final : public tally::XmlDecoder {
 public:
  TreeRecordCapture(std::string name, const tally::FlatRecordShape& shape)
      : name_(std::move(name)), shape_(shape) {}
  bool OnStart(const tally::XmlPath& ancestors, std::string_view name) override {
    return name == name_ && tally::IsCollectionPlace(ancestors);
  }
  Status OnElement(tally::XmlNode&& element, const tally::XmlPath& /*ancestors*/) override {
    records.push_back(Captured(tally::FlatRecordFromTree(element, shape_), shape_));
    return Ok();
  }
  std::vector<CapturedRecord> records;

 private:
  std::string name_;
  const tally::FlatRecordShape& shape_;
};

// The same elements read flat.
class FlatRecordCapture final : public tally::XmlDecoder {
 public:
  FlatRecordCapture(std::string name, const tally::FlatRecordShape& shape)
      : name_(std::move(name)), shape_(shape) {}
  bool OnStart(const tally::XmlPath& ancestors, std::string_view name) override {
    return name == name_ && tally::IsCollectionPlace(ancestors);
  }
  [[nodiscard]] const tally::FlatRecordShape* FlatShape() const override { return &shape_; }
  Status OnRecord(const tally::FlatRecord& record, const tally::XmlPath& /*ancestors*/) override {
    records.push_back(Captured(record, shape_));
    return Ok();
  }
  std::vector<CapturedRecord> records;

 private:
  std::string name_;
  const tally::FlatRecordShape& shape_;
};

}  // namespace brenvault::testing
