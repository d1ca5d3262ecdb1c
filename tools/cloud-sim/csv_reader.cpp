#include "csv_reader.h"

#include <vector>

namespace brenvault::cloudsim {
namespace {

Result<std::vector<std::vector<std::string>>> Records(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  size_t i = 0;
  size_t line = 1;
  bool field_started = false;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' && !field_started && field.empty()) {
      ++i;
      for (;;) {
        if (i >= text.size()) return Error("line " + std::to_string(line) + ": unterminated quoted field");
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (text[i] == '\n') ++line;
        field += text[i++];
      }
      field_started = true;
      if (i < text.size() && text[i] != ',' && text[i] != '\n') {
        return Error("line " + std::to_string(line) + ": text after a closing quote");
      }
      continue;
    }
    if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
      field_started = false;
    } else if (c == '\n') {
      record.push_back(std::move(field));
      field.clear();
      field_started = false;
      records.push_back(std::move(record));
      record.clear();
      ++line;
    } else if (c == '"') {
      return Error("line " + std::to_string(line) + ": quote inside an unquoted field");
    } else {
      field += c;
      field_started = true;
    }
    ++i;
  }
  if (field_started || !record.empty()) return Error("the last record does not end with a line feed");
  return records;
}

}  // namespace

Result<CsvTable> ParseCsv(std::string_view text) {
  auto records = Records(text);
  if (!records) return records.error();
  if (records->empty()) return Error("no header row");
  const std::vector<std::string>& header = records->front();
  nlohmann::json rows = nlohmann::json::array();
  for (size_t r = 1; r < records->size(); ++r) {
    const auto& record = (*records)[r];
    if (record.size() != header.size()) {
      return Error("row " + std::to_string(r) + " has " + std::to_string(record.size()) + " fields, the header " +
                   std::to_string(header.size()));
    }
    nlohmann::json row = nlohmann::json::object();
    for (size_t c = 0; c < header.size(); ++c) row[header[c]] = record[c];
    rows.push_back(std::move(row));
  }
  return CsvTable{header, std::move(rows)};
}

}  // namespace brenvault::cloudsim
