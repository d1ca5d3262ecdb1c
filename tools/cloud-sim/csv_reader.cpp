#include "csv_reader.h"

#include <vector>

namespace brenvault::cloudsim {
namespace {

Status Records(std::string_view text, const std::function<Status(std::vector<std::string>&&)>& emit) {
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
      if (Status emitted = emit(std::move(record)); !emitted) return emitted;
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
  return Ok();
}

}  // namespace

Status ForEachCsvRow(std::string_view text, std::vector<std::string>& header,
                     const std::function<void(nlohmann::json&& row)>& row) {
  header.clear();
  bool have_header = false;
  size_t index = 0;
  Status read = Records(text, [&](std::vector<std::string>&& record) -> Status {
    if (!have_header) {
      header = std::move(record);
      have_header = true;
      return Ok();
    }
    ++index;
    if (record.size() != header.size()) {
      return Error("row " + std::to_string(index) + " has " + std::to_string(record.size()) +
                   " fields, the header " + std::to_string(header.size()));
    }
    nlohmann::json object = nlohmann::json::object();
    for (size_t c = 0; c < header.size(); ++c) object[header[c]] = std::move(record[c]);
    row(std::move(object));
    return Ok();
  });
  if (!read) return read;
  if (!have_header) return Error("no header row");
  return Ok();
}

Result<CsvTable> ParseCsv(std::string_view text) {
  CsvTable table;
  table.rows = nlohmann::json::array();
  Status read =
      ForEachCsvRow(text, table.header, [&](nlohmann::json&& row) { table.rows.push_back(std::move(row)); });
  if (!read) return read.error();
  return table;
}

}  // namespace brenvault::cloudsim
