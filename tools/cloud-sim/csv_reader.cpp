/*
 * Turns CSV text into records in a single pass and hands each one to a callback as soon as its
 * line feed is read. Records does the parsing; ForEachCsvRecord takes the first record as the
 * header and checks the width of the rest; ForEachCsvRow and ParseCsv build JSON objects on top of
 * it. RowJsonWriter turns the same records into JSON text without building an object, unless some
 * text is not valid UTF-8. Errors come back as a Status, and rows delivered before one are not
 * taken back.
 */
#include "csv_reader.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace brenvault::cloudsim {
namespace {

// Walks the text byte by byte, collecting `field` into `record` and `record` into `emit`; an error
// from `emit` ends the walk. A carriage return is ordinary data here, and an empty line yields a
// record of one empty field.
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
          // A doubled quote stands for one quote: `"a""b"` gives a"b. A single quote closes the
          // field.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        // Quoted fields may span lines, so the count used in error messages must advance here too.
        if (text[i] == '\n') ++line;
        field += text[i++];
      }
      // Marks even an empty `""` as begun, so that text ending right after it is reported as an
      // unfinished record.
      field_started = true;
      if (i < text.size() && text[i] != ',' && text[i] != '\n') {
        return Error("line " + std::to_string(line) + ": text after a closing quote");
      }
      // Leaves `i` on the separator, which the next turn handles like one after an unquoted field.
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
  // A non-empty `record` catches text such as `a,`, where the last field has not begun but the
  // record has.
  if (field_started || !record.empty()) return Error("the last record does not end with a line feed");
  return Ok();
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2, code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, code = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach. The
    // next line also refuses surrogates and codes past 10FFFF.
    const uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The escapes nlohmann::json writes without ensure_ascii.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast keeps bytes from 0x80 up out of this branch where char is signed, so UTF-8
        // sequences are copied unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          static_cast<void>(std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c)));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

Status ForEachCsvRecord(std::string_view text, std::vector<std::string>& header,
                        const std::function<void(std::vector<std::string>&& record)>& record) {
  header.clear();
  bool have_header = false;
  size_t index = 0;
  Status read = Records(text, [&](std::vector<std::string>&& fields) -> Status {
    if (!have_header) {
      header = std::move(fields);
      have_header = true;
      return Ok();
    }
    // Counts data records from 1, leaving out the header, so a row number can differ from the line
    // numbers in parse errors.
    ++index;
    if (fields.size() != header.size()) {
      return Error("row " + std::to_string(index) + " has " + std::to_string(fields.size()) +
                   " fields, the header " + std::to_string(header.size()));
    }
    record(std::move(fields));
    return Ok();
  });
  if (!read) return read;
  if (!have_header) return Error("no header row");
  return Ok();
}

// Keeps a reference to `header`, which must outlive the writer and stay unchanged. For the names
// b, a, b the sort gives positions 1, 0, 2, and dropping the earlier b leaves 1, 2.
RowJsonWriter::RowJsonWriter(const std::vector<std::string>& header) : header_(header) {
  for (size_t i = 0; i < header.size(); ++i) order_.push_back(i);
  // Stable, then the last of each run of equal names: the one a JSON object would keep.
  std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return header[a] < header[b]; });
  std::vector<size_t> kept;
  for (size_t k = 0; k < order_.size(); ++k) {
    if (k + 1 < order_.size() && header[order_[k]] == header[order_[k + 1]]) continue;
    kept.push_back(order_[k]);
  }
  order_ = std::move(kept);
  header_valid_ =
      std::all_of(header.begin(), header.end(), [](const std::string& f) { return IsValidUtf8(f); });
}

// Needs at least as many fields in `record` as in the header, since fields are read by header
// position unchecked; ForEachCsvRecord delivers only such records.
std::string RowJsonWriter::Write(const std::vector<std::string>& record) const {
  const bool valid = header_valid_ && std::all_of(record.begin(), record.end(),
                                                  [](const std::string& f) { return IsValidUtf8(f); });
  // Text that is not UTF-8 gets the library's replacement characters.
  if (!valid) {
    nlohmann::json object = nlohmann::json::object();
    for (size_t c = 0; c < header_.size(); ++c) object[header_[c]] = record[c];
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out = "{";
  for (const size_t c : order_) {
    // Only the opening brace is there before the first member, so a longer `out` means a comma is
    // due.
    if (out.size() > 1) out += ',';
    AppendJsonString(out, header_[c]);
    out += ':';
    AppendJsonString(out, record[c]);
  }
  out += '}';
  return out;
}

Status ForEachCsvRow(std::string_view text, std::vector<std::string>& header,
                     const std::function<void(nlohmann::json&& row)>& row) {
  // `header` is filled before the first row arrives, so the callback can use it for the keys; a
  // repeated name keeps its last value.
  return ForEachCsvRecord(text, header, [&](std::vector<std::string>&& record) {
    nlohmann::json object = nlohmann::json::object();
    for (size_t c = 0; c < header.size(); ++c) object[header[c]] = std::move(record[c]);
    row(std::move(object));
  });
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
