// The Tally simulator's books: companies with groups, ledgers, vouchers, stock and bills, generated
// from a seed or loaded from a file, and changed between requests the way a user changes Tally.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"

namespace brenvault::tallysim {

struct SimGroup {
  std::string name;
  std::string parent;  // "Primary" for primary groups
  bool is_revenue = false;
  bool is_deemed_positive = false;
};

struct SimLedger {
  std::string guid;
  int64_t alter_id = 0;
  std::string name;
  std::string parent;
  double opening_balance = 0;
  std::string address, phone, email, gstin;
  std::string credit_limit;  // as Tally writes it, "" when none
  std::string od_limit;
  std::string credit_period;  // "30 Days"
};

struct SimLeg {
  std::string ledger;
  double amount = 0;  // Tally's sign: negative is a debit
};

struct SimStockLine {
  std::string item;
  double quantity = 0;
  double rate = 0;
  double amount = 0;
};

struct SimVoucher {
  std::string guid;
  int64_t alter_id = 0;
  int64_t master_id = 0;
  std::string number;
  std::string type;
  std::string date;  // YYYYMMDD
  std::string party;
  std::string narration;
  bool cancelled = false;
  std::vector<SimLeg> legs;
  std::vector<SimStockLine> stock;
};

struct SimGodownBalance {
  std::string godown;
  double quantity = 0;
  double value = 0;
};

struct SimStockItem {
  std::string guid;
  std::string name;           // written as the NAME attribute
  std::string language_name;  // when set, the NAME attribute is left empty and this name is used
  std::string category;
  std::string unit;
  std::string reorder_base;
  std::vector<SimGodownBalance> godowns;
};

struct SimBill {
  std::string party;
  std::string reference;
  std::string date;  // YYYYMMDD
  std::string due;   // YYYYMMDD
  double amount = 0;
  bool receivable = true;
};

struct SimCompany {
  std::string name;
  bool aggregate = false;
  bool name_as_child = false;  // NAME child instead of the NAME attribute, as some Tally versions answer
  int64_t next_alter_id = 1;
  // Whether masters take their alteration IDs from a counter of their own, as in the Tally releases
  // where a voucher with ALTERID 17 sits beside ALTVCHID 68 and ALTMSTID 245; shared otherwise.
  bool separate_counters = false;
  int64_t next_master_alter_id = 1;
  // What the company object reports: the last alteration IDs given to a voucher and to a master
  // (creates, alters and, unless told otherwise, deletions), and the first day of its books.
  int64_t alt_vch_id = 0;
  int64_t alt_mst_id = 0;
  std::string books_from;  // YYYYMMDD
  // Whether a deletion takes an alteration ID, moving the probe (Tally's documentation does not say).
  bool deletions_move_probe = true;
  // Whether voucher numbers are Tally's automatic ones: a voucher inserted or deleted renumbers the
  // later vouchers of its type, which keep their alteration IDs.
  bool automatic_numbering = false;
  std::vector<SimGroup> groups;
  std::vector<SimLedger> ledgers;
  std::vector<SimVoucher> vouchers;  // kept sorted by date
  std::vector<SimStockItem> stock_items;
  std::vector<SimBill> bills;
};

struct SimWorld {
  std::vector<SimCompany> companies;
  SimCompany* Find(const std::string& name);
  [[nodiscard]] const SimCompany* Find(const std::string& name) const;
};

struct GeneratorOptions {
  uint64_t seed = 42;
  int companies = 2;        // plus one aggregate company
  int ledgers = 60;         // per company, parties and expense accounts included
  int64_t vouchers = 2000;  // per company
  int years = 2;            // vouchers spread over this many years ending at `end_date`
  std::string end_date = "20261130";
  // "uniform" spreads the vouchers evenly; "skewed" puts nine in ten of them into three months.
  std::string spread = "uniform";
  int stock_items = 12;
  int bills = 20;
  // Tally's oddities to reproduce: "controls", "invalid-utf8", "name-child", "language-names",
  // "cancelled", "orders" (all of which a sync survives), and "voucher-without-guid", "unbalanced",
  // "missing-alterids" (which make the affected reads fail or degrade); "separate-counters" (masters
  // and vouchers count their alteration IDs apart) and "empty-company" (one more company, with
  // masters but no voucher, stock item or bill).
  std::set<std::string> quirks;
};

// The quirks a sync survives; "--quirks safe" on the command line.
std::set<std::string> SafeQuirks();

SimWorld GenerateWorld(const GeneratorOptions& options);

// The next alteration ID a master takes: from the masters' own counter when the company keeps one.
int64_t TakeMasterAlterID(SimCompany& company);

// An amount rounded to paise, as Tally keeps them.
double Round2(double value);
// One voucher of the generated shape (also used to grow companies in tests and benchmarks).
SimVoucher MakeVoucher(SimCompany& company, uint64_t index, const std::string& date, uint64_t seed);

nlohmann::json WorldToJson(const SimWorld& world);
[[nodiscard]] Result<SimWorld> WorldFromJson(const nlohmann::json& document);

// Sets the probe's alteration IDs to at least the highest of the records, and the books-from date to
// the financial year (from 1 April) of the first voucher when none is set.
void SettleProbeValues(SimCompany& company);

// "YYYYMMDD" plus whole days.
std::string AddDays(const std::string& yyyymmdd, int days);

}  // namespace brenvault::tallysim
