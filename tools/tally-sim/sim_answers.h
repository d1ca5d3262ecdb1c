// What the simulated Tally answers: the request is read for its report or collection, company and
// dates, and the answer is written in Tally's shapes, streamed piece by piece.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sim_world.h"

namespace brenvault::tallysim {

struct SimRequest {
  std::string type;     // "Collection" or "Data"
  std::string id;       // collection or report name
  std::string company;  // SVCURRENTCOMPANY, "" when absent
  std::string from;     // YYYYMMDD, "" when absent
  std::string to;
};

[[nodiscard]] Result<SimRequest> ParseSimRequest(std::string_view xml);

// Receives the answer in pieces; false means the reader went away.
using AnswerWriter = std::function<bool(std::string_view)>;

struct AnswerOptions {
  std::string pnl_line_error;  // when set, the Profit and Loss answer ends in a LINEERROR with this text
};

// Writes the whole answer; false when the writer gave up.
bool WriteAnswer(const SimWorld& world, const SimRequest& request, const AnswerOptions& options,
                 const AnswerWriter& write);

// Writes a voucher collection of the given vouchers (for benchmarks that need a large answer).
bool WriteVoucherCollection(const std::vector<SimVoucher>& vouchers, const AnswerWriter& write);

}  // namespace brenvault::tallysim
