// The records the gateway reads from Tally, in the form in which they travel to the cloud.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"

namespace brenvault::tally {

struct Company {
  std::string name;
  std::string start_date;
  std::string end_date;
  bool is_aggregate = false;
};

// The company object's record of its last changes: one small answer tells whether anything changed.
struct CompanyChangeProbe {
  int64_t alt_vch_id = 0;  // the last alteration ID Tally gave a voucher
  int64_t alt_mst_id = 0;  // the last alteration ID Tally gave a master (group, ledger, stock item...)
  std::string books_from;  // "YYYY-MM-DD", or "" when Tally did not say
};

// How many vouchers Tally holds on one day: a row of a collection grouped by date.
struct VoucherDayCount {
  std::string date;  // "YYYY-MM-DD"
  int64_t count = 0;
};

// One period's vouchers as Tally's own aggregate collection counts them: how many, and sums that move
// whenever one of them is added, altered, re-dated, deleted or renumbered.
struct VoucherFingerprint {
  std::string period;  // "YYYY-MM-DD": the day, or for a month its last day
  int64_t count = 0;
  int64_t alter_id_sum = 0;
  int64_t number_sum = 0;  // of each voucher number's value as Tally's $$Number reads it
  // The lowest and highest alteration ID: a day too big for one answer is cut into ranges of them.
  int64_t alter_id_min = 0;
  int64_t alter_id_max = 0;
  bool operator==(const VoucherFingerprint&) const = default;
};

enum class FingerprintGrain { kDay, kMonth };

struct Group {
  std::string name;
  std::string parent;
  bool is_primary = false;
  std::string category;
};

struct Ledger {
  std::string tally_guid;
  int64_t alter_id = 0;
  std::string name;
  std::string parent;
  double opening_balance = 0;
  double closing_balance = 0;
  std::string address;
  std::string phone;
  std::string email;
  std::string gstin;
  std::string party_type;
  std::optional<double> credit_limit;
  std::optional<int64_t> credit_days;
};

struct LedgerAlterIDProbe {
  std::string tally_guid;
  int64_t alter_id = 0;
  std::string name;
};

struct VoucherEntry {
  std::string ledger_name;
  double debit = 0;
  double credit = 0;
  std::string item_name;
  double quantity = 0;
  double rate = 0;
  double amount = 0;
  int64_t sort_order = 0;
};

struct Voucher {
  std::string tally_guid;
  int64_t alter_id = 0;
  std::string master_id;
  std::string voucher_number;
  std::string voucher_type;
  std::string date;
  std::string party_name;
  double amount = 0;
  std::string narration;
  std::string reference_number;
  std::string reference_date;
  bool is_cancelled = false;
  std::string bill_to_name;
  std::string ship_to_name;
  std::vector<VoucherEntry> entries;
};

struct VoucherAlterIDProbe {
  std::string tally_guid;
  int64_t alter_id = 0;
  std::string master_id;
  std::string date;
  std::string voucher_number;
  std::string voucher_type;
  bool is_cancelled = false;
};

struct StockItem {
  std::string tally_id;
  std::string name;
  std::string category;
  std::string unit;
  std::string godown;
  double closing_balance = 0;
  double closing_value = 0;
  std::optional<double> reorder_level;
};

struct OutstandingBill {
  std::string party_name;
  std::string bill_number;
  std::string bill_date;
  std::string due_date;
  double amount = 0;
  std::string bill_type;
};

struct ProfitAndLossRow {
  std::string name;
  std::string parent;
  int64_t level = 0;
  double amount = 0;
  bool is_total = false;
  bool is_detail = false;
};

struct ProfitAndLossReport {
  std::string from_date;
  std::string to_date;
  std::vector<ProfitAndLossRow> rows;
  double gross_profit = 0;
  double net_profit = 0;
};

// Each writes one JSON object with the record's keys in their declared order and omit rules.
void WriteJson(JsonWriter& json, const Company& record);
void WriteJson(JsonWriter& json, const Group& record);
void WriteJson(JsonWriter& json, const Ledger& record);
void WriteJson(JsonWriter& json, const LedgerAlterIDProbe& record);
void WriteJson(JsonWriter& json, const VoucherEntry& record);
void WriteJson(JsonWriter& json, const Voucher& record);
void WriteJson(JsonWriter& json, const VoucherAlterIDProbe& record);
void WriteJson(JsonWriter& json, const StockItem& record);
void WriteJson(JsonWriter& json, const OutstandingBill& record);
void WriteJson(JsonWriter& json, const ProfitAndLossRow& record);
void WriteJson(JsonWriter& json, const ProfitAndLossReport& record);

// The compact JSON text of one record.
template <typename Record>
std::string ToJson(const Record& record) {
  JsonWriter json;
  WriteJson(json, record);
  return json.text();
}

}  // namespace brenvault::tally
