// Reading CSV as the connector writes it (RFC 4180 quoting, line-feed records) into rows keyed by header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace brenvault::cloudsim {

struct CsvTable {
  std::vector<std::string> header;
  nlohmann::json rows;  // an array of objects keyed by header, one per record; every value is text
};

[[nodiscard]] Result<CsvTable> ParseCsv(std::string_view text);

}  // namespace brenvault::cloudsim
