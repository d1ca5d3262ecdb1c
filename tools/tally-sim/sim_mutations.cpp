/*
 * Changes a simulated company in place from one JSON object, so that a later read finds it
 * altered. ApplyChange finds the company, picks a handler by "op" and returns the handler's small
 * JSON reply or an error. The handlers share the company's alteration counters: a voucher change
 * records its new ID in alt_vch_id, a ledger or stock change in alt_mst_id. Vouchers are held in
 * date order, which both insertion and renumbering rely on. The two switch ops change no record
 * themselves but decide how later additions and deletions behave.
 */
#include "sim_mutations.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace brenvault::tallysim {
namespace {

using nlohmann::json;

// Gives a pointer into the vector itself, so edits through it reach the company; it holds only
// until the vector next grows or loses an element. Null means no record has the guid.
template <typename Record>
Record* FindByGUID(std::vector<Record>& records, const std::string& guid) {
  const auto it =
      std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.guid == guid; });
  return it == records.end() ? nullptr : &*it;
}

// Moves the number of every voucher of `type` from `first` on by `delta` ("S/41" -> "S/42"), as Tally's
// automatic numbering does after an insertion or a deletion; their alteration IDs stay.
void Renumber(SimCompany& company, const std::string& type, size_t first, int delta) {
  for (size_t i = first; i < company.vouchers.size(); ++i) {
    SimVoucher& voucher = company.vouchers[i];
    if (voucher.type != type) continue;
    // Finds where the trailing digits start: 2 for "S/41". For an all-digit number
    // find_last_not_of gives npos, and adding 1 wraps to 0, so the whole text counts as the
    // number.
    const size_t digits = voucher.number.find_last_not_of("0123456789") + 1;
    // A number that is empty or ends in a non-digit has nothing to count on and stays as it is.
    if (digits >= voucher.number.size()) continue;
    voucher.number =
        voucher.number.substr(0, digits) + std::to_string(std::stoll(voucher.number.substr(digits)) + delta);
  }
}

// Rescales the voucher's amounts and gives it a fresh alteration ID; its date, number and place in
// the list stay.
Result<json> AlterVoucher(SimCompany& company, const json& change) {
  SimVoucher* voucher = FindByGUID(company.vouchers, change.value("guid", ""));
  if (voucher == nullptr) return Error("no voucher with that guid");
  // Scaling every leg by the same factor keeps the voucher balanced.
  const double factor = change.value("factor", 1.1);
  double sum = 0;
  for (size_t i = 1; i < voucher->legs.size(); ++i) {
    voucher->legs[i].amount = Round2(voucher->legs[i].amount * factor);
    sum += voucher->legs[i].amount;
  }
  // The first leg is not scaled but set to balance the others after their rounding. With factor 2,
  // other legs of 40 and 60 become 80 and 120, and the first becomes -200.
  if (!voucher->legs.empty()) voucher->legs[0].amount = -sum;
  for (SimStockLine& line : voucher->stock) line.amount = Round2(line.amount * factor);
  voucher->narration += " (altered)";
  // The voucher and the company's probe must get the same ID: with the counter at 501 both become
  // 501 and the counter moves to 502.
  voucher->alter_id = company.alt_vch_id = company.next_alter_id++;
  return json{{"guid", voucher->guid}, {"alterId", voucher->alter_id}, {"date", voucher->date}};
}

// Inserts a generated voucher at its place by date. Only the length of the date is checked here.
Result<json> AddVoucher(SimCompany& company, const json& change) {
  const std::string date = change.value("date", "");
  if (date.size() != 8) return Error("date must be YYYYMMDD");
  SimVoucher voucher =
      MakeVoucher(company, 1000000000ULL + static_cast<uint64_t>(company.next_alter_id), date, 7);
  // YYYYMMDD text sorts as dates do, so plain string comparison works. upper_bound puts the new
  // voucher after those already on the same date.
  const auto position =
      std::upper_bound(company.vouchers.begin(), company.vouchers.end(), date,
                       [](const std::string& d, const SimVoucher& v) { return d < v.date; });
  company.alt_vch_id = voucher.alter_id;
  const auto at = static_cast<size_t>(position - company.vouchers.begin());
  if (company.automatic_numbering) {
    // The new voucher takes the number the next one of its type had; that one and the later ones move up.
    for (size_t i = at; i < company.vouchers.size(); ++i) {
      // Only a later voucher of the same type gives up its number. If S/41, S/42 and S/43 exist
      // and the new one falls after S/41, it takes S/42 and the others become S/43 and S/44. With
      // no later one of its type, it keeps the number MakeVoucher gave it.
      if (company.vouchers[i].type != voucher.type) continue;
      voucher.number = company.vouchers[i].number;
      Renumber(company, voucher.type, i, 1);
      break;
    }
  }
  // Inserting comes after renumbering, so the new voucher's own number is not moved up too.
  const auto inserted =
      company.vouchers.insert(company.vouchers.begin() + static_cast<std::ptrdiff_t>(at), std::move(voucher));
  return json{{"guid", inserted->guid}, {"alterId", inserted->alter_id}, {"date", inserted->date}};
}

// A cancelled voucher stays in the list with its number and amounts, so nothing is renumbered; the
// flag and the new alteration ID carry the change.
Result<json> CancelVoucher(SimCompany& company, const json& change) {
  SimVoucher* voucher = FindByGUID(company.vouchers, change.value("guid", ""));
  if (voucher == nullptr) return Error("no voucher with that guid");
  voucher->cancelled = true;
  voucher->alter_id = company.alt_vch_id = company.next_alter_id++;
  return json{{"guid", voucher->guid}, {"alterId", voucher->alter_id}};
}

Result<json> DeleteVoucher(SimCompany& company, const json& change) {
  const std::string guid = change.value("guid", "");
  const auto found = std::find_if(company.vouchers.begin(), company.vouchers.end(),
                                  [&](const SimVoucher& v) { return v.guid == guid; });
  if (found == company.vouchers.end()) return Error("no voucher with that guid");
  // Copied before the erase, which invalidates `found`; Renumber still needs the type.
  const std::string type = found->type;
  // erase returns the element after the removed one, so `at` is where the later vouchers now
  // begin. Deleting S/41 turns a following S/42 of that type into S/41.
  const auto at = static_cast<size_t>(company.vouchers.erase(found) - company.vouchers.begin());
  if (company.automatic_numbering) Renumber(company, type, at, -1);
  // With the switch off, alt_vch_id stays put and the deletion shows only in the voucher's
  // absence.
  if (company.deletions_move_probe) company.alt_vch_id = company.next_alter_id++;
  return json{{"guid", guid}};
}

// Fields missing from the change keep their present values, but the ledger gets a new alteration
// ID even when none is given.
Result<json> AlterLedger(SimCompany& company, const json& change) {
  SimLedger* ledger = FindByGUID(company.ledgers, change.value("guid", ""));
  if (ledger == nullptr) return Error("no ledger with that guid");
  ledger->phone = change.value("phone", ledger->phone);
  ledger->email = change.value("email", ledger->email);
  ledger->address = change.value("address", ledger->address);
  ledger->credit_limit = change.value("creditLimit", ledger->credit_limit);
  ledger->alter_id = company.alt_mst_id = TakeMasterAlterID(company);
  return json{{"guid", ledger->guid}, {"alterId", ledger->alter_id}};
}

Result<json> AddLedger(SimCompany& company, const json& change) {
  SimLedger ledger;
  ledger.name = change.value("name", "");
  ledger.parent = change.value("parent", "Sundry Debtors");
  // Checked before an ID is taken, so a refused ledger leaves the counter and the probe untouched.
  if (ledger.name.empty()) return Error("a ledger needs a name");
  ledger.alter_id = company.alt_mst_id = TakeMasterAlterID(company);
  // The guid is built from the new alteration ID, and the reply hands it back for use in later
  // changes.
  ledger.guid = "added-ledger-" + std::to_string(ledger.alter_id);
  company.ledgers.push_back(ledger);
  return json{{"guid", ledger.guid}, {"alterId", ledger.alter_id}};
}

Result<json> DeleteLedger(SimCompany& company, const json& change) {
  const std::string guid = change.value("guid", "");
  const auto before = company.ledgers.size();
  std::erase_if(company.ledgers, [&](const SimLedger& l) { return l.guid == guid; });
  // An unchanged size means nothing matched, and the error returns before the probe can move.
  if (company.ledgers.size() == before) return Error("no ledger with that guid");
  if (company.deletions_move_probe) company.alt_mst_id = TakeMasterAlterID(company);
  return json{{"guid", guid}};
}

// Sets an item's quantity and value in one godown, creating that balance if it is absent. Both are
// absolute figures, not differences; one left out keeps its old value, or 0 in a new godown.
Result<json> SetStock(SimCompany& company, const json& change) {
  const std::string item_name = change.value("item", "");
  const auto item = std::find_if(company.stock_items.begin(), company.stock_items.end(),
                                 [&](const SimStockItem& i) { return i.name == item_name; });
  if (item == company.stock_items.end()) return Error("no stock item with that name");
  const std::string godown = change.value("godown", "Main Location");
  auto balance = std::find_if(item->godowns.begin(), item->godowns.end(),
                              [&](const SimGodownBalance& g) { return g.godown == godown; });
  if (balance == item->godowns.end()) {
    item->godowns.push_back({godown, 0, 0});
    // push_back may reallocate the vector, so the iterator is taken afresh to point at the new
    // last element.
    balance = item->godowns.end() - 1;
  }
  balance->quantity = change.value("quantity", balance->quantity);
  balance->value = change.value("value", balance->value);
  // A stock item's balances are part of the master: altering them moves the masters' probe.
  company.alt_mst_id = TakeMasterAlterID(company);
  return json{{"item", item->name}, {"godown", godown}};
}

}  // namespace

// Entry point for all changes. The company and op are looked up first, and an op that matches
// nothing falls through to the error at the end without altering the company.
Result<json> ApplyChange(SimWorld& world, const json& change) {
  if (!change.is_object()) return Error("a change is a JSON object");
  SimCompany* company = world.Find(change.value("company", ""));
  if (company == nullptr) return Error("no company of that name");
  const std::string op = change.value("op", "");
  try {
    if (op == "alter-voucher") return AlterVoucher(*company, change);
    if (op == "add-voucher") return AddVoucher(*company, change);
    if (op == "cancel-voucher") return CancelVoucher(*company, change);
    if (op == "delete-voucher") return DeleteVoucher(*company, change);
    if (op == "alter-ledger") return AlterLedger(*company, change);
    if (op == "add-ledger") return AddLedger(*company, change);
    if (op == "delete-ledger") return DeleteLedger(*company, change);
    if (op == "set-stock") return SetStock(*company, change);
    if (op == "automatic-numbering") {
      // at() throws when "value" is missing and get<bool>() when it is not a boolean, so a
      // malformed switch becomes a "bad change" error instead of falling back to a default.
      // Existing voucher numbers are left alone.
      company->automatic_numbering = change.at("value").get<bool>();
      return json{{"automaticNumbering", company->automatic_numbering}};
    }
    if (op == "deletions-move-probe") {
      company->deletions_move_probe = change.at("value").get<bool>();
      return json{{"deletionsMoveProbe", company->deletions_move_probe}};
    }
  } catch (const json::exception& error) {
    return Error(std::string("bad change: ") + error.what());
  }
  return Error("unknown op \"" + op + "\"");
}

}  // namespace brenvault::tallysim
