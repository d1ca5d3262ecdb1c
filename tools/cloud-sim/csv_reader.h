// Reading CSV as the connector writes it (RFC 4180 quoting, line-feed records) into rows keyed by header.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace brenvault::cloudsim {

struct CsvTable {
  std::vector<std::string> header;
  nlohmann::json rows;  // an array of objects keyed by header, one per record; every value is text
};

[[nodiscard]] Result<CsvTable> ParseCsv(std::string_view text);

// Streams the records after the header to `row` as objects keyed by header, without holding them all.
[[nodiscard]] Status ForEachCsvRow(std::string_view text, std::vector<std::string>& header,
                                   const std::function<void(nlohmann::json&& row)>& row);

// The records after the header, each as its fields.
[[nodiscard]] Status ForEachCsvRecord(std::string_view text, std::vector<std::string>& header,
                                      const std::function<void(std::vector<std::string>&& record)>& record);

// A record as the compact JSON object keyed by header that nlohmann::json would dump (sorted keys,
// the last of repeated names), written directly: an import of millions of rows spends its time here.
class RowJsonWriter {
 public:
  explicit RowJsonWriter(const std::vector<std::string>& header);
  [[nodiscard]] std::string Write(const std::vector<std::string>& record) const;

 private:
  const std::vector<std::string>& header_;
  std::vector<size_t> order_;  // header positions by sorted name, repeated names once
  bool header_valid_ = true;
};

}  // namespace brenvault::cloudsim
