// Changes to the simulated books between requests, as a Tally user would make them; every change
// takes the company's next alteration ID, as Tally's do.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "sim_world.h"

namespace brenvault::tallysim {

// `change` names an "op" and its arguments; the answer describes what changed.
// Ops: alter-voucher {guid, factor?}, add-voucher {date}, cancel-voucher {guid}, delete-voucher {guid},
// alter-ledger {guid, phone?, email?, address?, creditLimit?}, add-ledger {name, parent},
// delete-ledger {guid}, set-stock {item, godown, quantity, value}, deletions-move-probe {value},
// automatic-numbering {value} (an insertion or deletion renumbers the later vouchers of its type).
[[nodiscard]] Result<nlohmann::json> ApplyChange(SimWorld& world, const nlohmann::json& change);

}  // namespace brenvault::tallysim
