// What the simulated Tally answers: the request is read for its report or collection, company and
// dates, and the answer is written in Tally's shapes, streamed piece by piece.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sim_world.h"

namespace brenvault::tallysim {

struct SimRequest {
  std::string type;     // "Collection" or "Data"
  std::string id;       // collection or report name
  std::string company;  // SVCURRENTCOMPANY, "" when absent
  std::string from;     // YYYYMMDD, "" when absent
  std::string to;
  // The formulas the collection's FILTERS line names, as the request defines them.
  std::vector<std::string> filters;
  // An aggregate collection's grouping and aggregation lines, as written ("Date : $Date").
  std::vector<std::string> group_by;
  std::vector<std::string> aggregates;
};

// What a filter formula admits. The simulator reads the forms Tally's TDL writes for these checks:
// "$AlterID > N", ">=", "<", "<=", "=", joined with AND, and "$Name = ##SVCURRENTCOMPANY".
struct SimFilter {
  int64_t above = INT64_MIN;  // alteration ID strictly above
  int64_t up_to = INT64_MAX;  // and at most
  bool current_company_only = false;
  [[nodiscard]] bool Admits(int64_t alter_id) const { return alter_id > above && alter_id <= up_to; }
};
[[nodiscard]] Result<SimFilter> ParseSimFilters(const std::vector<std::string>& formulas);

[[nodiscard]] Result<SimRequest> ParseSimRequest(std::string_view xml);

// Receives the answer in pieces; false means the reader went away.
using AnswerWriter = std::function<bool(std::string_view)>;

struct AnswerOptions {
  std::string pnl_line_error;  // when set, the Profit and Loss answer ends in a LINEERROR with this text
  // An older Tally: the company object has no alteration IDs or books-from date to export, and
  // collection filters are not applied.
  bool legacy = false;
  bool ignore_filters = false;  // the change probe answers, but collection filters are not applied
};

// Writes the whole answer; false when the writer gave up.
bool WriteAnswer(const SimWorld& world, const SimRequest& request, const AnswerOptions& options,
                 const AnswerWriter& write);

// Writes a voucher collection of the given vouchers (for benchmarks that need a large answer).
bool WriteVoucherCollection(const std::vector<SimVoucher>& vouchers, const AnswerWriter& write);

}  // namespace brenvault::tallysim
