// A row written by the connector's CSV writer reads back field for field through the cloud
// simulator's reader. The input is split into fields at each 0x00 byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "csv_reader.h"
#include "sync/csv_rows.h"

using namespace brenvault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (fields.size() == 16) break;
      fields.emplace_back();
    } else {
      fields.back() += static_cast<char>(data[i]);
    }
  }
  std::string csv;
  for (size_t i = 0; i < fields.size(); ++i) csv += (i ? ",c" : "c") + std::to_string(i);
  csv += '\n';
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) row += ',';
    sync::AppendCsvField(row, fields[i]);
  }
  csv += row + '\n';
  auto table = cloudsim::ParseCsv(csv);
  if (!table) std::abort();  // the writer produced something its reader refuses
  if (table->rows.size() != 1) std::abort();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (table->rows[0].value("c" + std::to_string(i), std::string("\x01missing")) != fields[i]) std::abort();
  }
  return 0;
}
