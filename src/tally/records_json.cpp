/*
 * Turns the Tally record structs into JSON objects, with one WriteJson overload per record type,
 * each opening and closing its own object on the JsonWriter it is given. Vouchers and profit and
 * loss reports nest theirs: they open an array and call the overload for the row type once per
 * row. The small helpers at the top decide what happens to a value that is absent, zero or false.
 * That choice differs by field and by record, so whether a key is left out, written as null or
 * written with its zero value is part of the output format.
 */
#include "tally/records.h"

namespace brenvault::tally {
namespace {

// Keeps the key in the output when there is no value and writes null, so a reader can tell "no
// limit given" from a limit of 0, which is written as 0.
void OptionalNumber(JsonWriter& json, std::string_view key, const std::optional<double>& value) {
  if (value) {
    json.Member(key, *value);
  } else {
    json.Key(key).Null();
  }
}

// Drops the key for exactly zero, negative zero included; a small value such as 0.001 is still
// written.
void MemberOmitZero(JsonWriter& json, std::string_view key, double value) {
  if (value != 0) json.Member(key, value);
}

// The key appears only with the value true, so a reader has to take a missing key as false.
void MemberOmitFalse(JsonWriter& json, std::string_view key, bool value) {
  if (value) json.Member(key, true);
}

}  // namespace

void WriteJson(JsonWriter& json, const Company& r) {
  json.BeginObject().Member("name", r.name).MemberOmitEmpty("startDate", r.start_date);
  json.MemberOmitEmpty("endDate", r.end_date);
  MemberOmitFalse(json, "isAggregate", r.is_aggregate);
  json.EndObject();
}

void WriteJson(JsonWriter& json, const Group& r) {
  json.BeginObject().Member("name", r.name).Member("parent", r.parent).Member("isPrimary", r.is_primary);
  json.MemberOmitEmpty("category", r.category).EndObject();
}

// An alteration ID of zero is left out, while both balances are written even at zero. The credit
// terms are the only members here that can be null.
void WriteJson(JsonWriter& json, const Ledger& r) {
  json.BeginObject().Member("tallyGuid", r.tally_guid).MemberOmitZero("alterId", r.alter_id);
  json.Member("name", r.name).Member("parent", r.parent);
  json.Member("openingBalance", r.opening_balance).Member("closingBalance", r.closing_balance);
  json.MemberOmitEmpty("address", r.address)
      .MemberOmitEmpty("phone", r.phone)
      .MemberOmitEmpty("email", r.email);
  json.MemberOmitEmpty("gstin", r.gstin).MemberOmitEmpty("partyType", r.party_type);
  OptionalNumber(json, "creditLimit", r.credit_limit);
  // Same null rule as OptionalNumber, spelled out because that helper takes a double and would
  // pass the day count on as one.
  if (r.credit_days) {
    json.Member("creditDays", *r.credit_days);
  } else {
    json.Key("creditDays").Null();
  }
  json.EndObject();
}

// Unlike the full ledger record, the probe writes alterId even when it is zero.
void WriteJson(JsonWriter& json, const LedgerAlterIDProbe& r) {
  json.BeginObject().Member("tallyGuid", r.tally_guid).Member("alterId", r.alter_id);
  json.MemberOmitEmpty("name", r.name).EndObject();
}

// Debit and credit are both written even when one is zero, whereas quantity, rate and amount
// vanish at zero. An entry with no item figures therefore carries just its ledger side and
// sortOrder.
void WriteJson(JsonWriter& json, const VoucherEntry& r) {
  json.BeginObject()
      .MemberOmitEmpty("ledgerName", r.ledger_name)
      .Member("debit", r.debit)
      .Member("credit", r.credit);
  json.MemberOmitEmpty("itemName", r.item_name);
  MemberOmitZero(json, "quantity", r.quantity);
  MemberOmitZero(json, "rate", r.rate);
  MemberOmitZero(json, "amount", r.amount);
  json.Member("sortOrder", r.sort_order).EndObject();
}

void WriteJson(JsonWriter& json, const Voucher& r) {
  json.BeginObject().Member("tallyGuid", r.tally_guid).MemberOmitZero("alterId", r.alter_id);
  json.MemberOmitEmpty("masterId", r.master_id).Member("voucherNumber", r.voucher_number);
  json.Member("voucherType", r.voucher_type).Member("date", r.date).Member("partyName", r.party_name);
  json.Member("amount", r.amount).MemberOmitEmpty("narration", r.narration);
  json.MemberOmitEmpty("referenceNumber", r.reference_number)
      .MemberOmitEmpty("referenceDate", r.reference_date);
  MemberOmitFalse(json, "isCancelled", r.is_cancelled);
  json.MemberOmitEmpty("billToName", r.bill_to_name).MemberOmitEmpty("shipToName", r.ship_to_name);
  // The array is written even for a voucher without entries, giving "entries": [] and not a
  // missing key.
  json.Key("entries").BeginArray();
  for (const VoucherEntry& entry : r.entries) WriteJson(json, entry);
  json.EndArray().EndObject();
}

void WriteJson(JsonWriter& json, const VoucherAlterIDProbe& r) {
  json.BeginObject().Member("tallyGuid", r.tally_guid).Member("alterId", r.alter_id);
  json.MemberOmitEmpty("masterId", r.master_id).MemberOmitEmpty("date", r.date);
  json.MemberOmitEmpty("voucherNumber", r.voucher_number).MemberOmitEmpty("voucherType", r.voucher_type);
  MemberOmitFalse(json, "isCancelled", r.is_cancelled);
  json.EndObject();
}

void WriteJson(JsonWriter& json, const StockItem& r) {
  json.BeginObject().Member("tallyId", r.tally_id).Member("name", r.name).Member("category", r.category);
  json.Member("unit", r.unit).MemberOmitEmpty("godown", r.godown);
  json.Member("closingBalance", r.closing_balance).Member("closingValue", r.closing_value);
  // An absent reorder level drops the key, in contrast to the null used for a ledger's credit
  // limit. A level of 0 that is present is still written.
  if (r.reorder_level) json.Member("reorderLevel", *r.reorder_level);
  json.EndObject();
}

void WriteJson(JsonWriter& json, const OutstandingBill& r) {
  json.BeginObject().Member("partyName", r.party_name).Member("billNumber", r.bill_number);
  json.Member("billDate", r.bill_date).Member("dueDate", r.due_date).Member("amount", r.amount);
  json.Member("billType", r.bill_type).EndObject();
}

void WriteJson(JsonWriter& json, const ProfitAndLossRow& r) {
  json.BeginObject().Member("name", r.name).MemberOmitEmpty("parent", r.parent).Member("level", r.level);
  json.Member("amount", r.amount).Member("isTotal", r.is_total).Member("isDetail", r.is_detail).EndObject();
}

void WriteJson(JsonWriter& json, const ProfitAndLossReport& r) {
  json.BeginObject().Member("fromDate", r.from_date).Member("toDate", r.to_date);
  json.Key("rows").BeginArray();
  // Rows keep the order of the vector; nesting is expressed by each row's level and parent, not by
  // nested arrays.
  for (const ProfitAndLossRow& row : r.rows) WriteJson(json, row);
  json.EndArray();
  json.Member("grossProfit", r.gross_profit).Member("netProfit", r.net_profit).EndObject();
}

}  // namespace brenvault::tally
