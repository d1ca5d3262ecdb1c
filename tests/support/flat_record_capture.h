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

// Takes every element named `name` under the collection and keeps what it read of each.
class RecordCapture : public tally::XmlDecoder {
 public:
  RecordCapture(std::string name, const tally::FlatRecordShape& shape)
      : name_(std::move(name)), shape_(shape) {}
  bool OnStart(const tally::XmlPath& ancestors, std::string_view name) override {
    return name == name_ && tally::IsCollectionPlace(ancestors);
  }
  std::vector<CapturedRecord> records;

 protected:
  [[nodiscard]] const tally::FlatRecordShape& shape() const { return shape_; }

 private:
  std::string name_;
  const tally::FlatRecordShape& shape_;
};

// Reads each record as a tree holding everything inside it.
class TreeRecordCapture final : public RecordCapture {
 public:
  using RecordCapture::RecordCapture;
  Status OnElement(tally::XmlNode&& element, const tally::XmlPath& /*ancestors*/) override {
    records.push_back(Captured(tally::FlatRecordFromTree(element, shape()), shape()));
    return Ok();
  }
};

// Reads each record flat, from the parser's events.
class FlatRecordCapture final : public RecordCapture {
 public:
  using RecordCapture::RecordCapture;
  [[nodiscard]] const tally::FlatRecordShape* FlatShape() const override { return &shape(); }
  Status OnRecord(const tally::FlatRecord& record, const tally::XmlPath& /*ancestors*/) override {
    records.push_back(Captured(record, shape()));
    return Ok();
  }
};

}  // namespace brenvault::testing
