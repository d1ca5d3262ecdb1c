/*
 * Builds simulated company books from a seed and converts them to and from JSON. GenerateWorld
 * fills each company in a fixed order: groups, ledgers, stock, bills, then vouchers, since bills
 * and vouchers pick from the ledgers and stock already there. Amounts and choices come from
 * hashing the seed with an index, so no generator state is carried from one draw to the next.
 * Debits are negative and credits positive throughout, and a voucher's legs sum to zero unless a
 * quirk breaks that. SettleProbeValues runs last on generated and loaded companies alike, to bring
 * the change-probe values in line with their contents.
 */
#include "sim_world.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace brenvault::tallysim {
namespace {

using nlohmann::json;

// splitmix64: deterministic on every platform, unlike the standard distributions.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Gives a value from 0 to range - 1; range must not be 0. The same arguments give the same value,
// so draws meant to be independent need different a or b, which is why callers add offsets such as
// 300 + i and 400 + i.
uint64_t Pick(uint64_t seed, uint64_t a, uint64_t b, uint64_t range) {
  return Mix(seed ^ Mix(a * 1315423911ULL + b)) % range;
}

double Money(uint64_t seed, uint64_t a, uint64_t b, int low, int high) {
  const auto paise = static_cast<double>(
      low * 100 + static_cast<int>(Pick(seed, a, b, static_cast<uint64_t>((high - low) * 100))));
  return paise / 100.0;
}

// company sits in the top 16 bits, kind in the 8 below and index in the rest, so equal indexes of
// different kinds hash different inputs. The kinds in use are 1 for ledgers, 2 for stock items and
// 3 for vouchers.
std::string GUID(uint64_t seed, uint64_t company, uint64_t kind, uint64_t index) {
  const uint64_t a = Mix(seed ^ (company << 48) ^ (kind << 40) ^ index);
  const uint64_t b = Mix(a);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(a >> 32), static_cast<unsigned long long>((a >> 16) & 0xFFFF),
                static_cast<unsigned long long>(a & 0xFFFF), static_cast<unsigned long long>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return buffer;
}

std::chrono::sys_days ToDays(const std::string& yyyymmdd) {
  const int y = std::stoi(yyyymmdd.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(yyyymmdd.substr(4, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(yyyymmdd.substr(6, 2)));
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
}

// The zero padding matters: dates are compared as text when vouchers are sorted and when the
// financial year is found.
std::string FromDays(std::chrono::sys_days days) {
  const std::chrono::year_month_day ymd(days);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buffer;
}

const char* const kCompanyNames[] = {"Sharma Traders", "Gupta Textiles", "Iyer & Sons Pvt Ltd",
                                     "Khan Hardware",  "Mehta Pharma",   "Nair Spices"};
const char* const kPartyNames[] = {"Acme Retail",     "Bharat Stores",      "City Mart",
                                   "Deccan Supplies", "Eastern Agencies",   "Fortune Distributors",
                                   "Ganga Wholesale", "Horizon Enterprises"};

// Ledgers name these groups as their parent, and LedgerIn and AddBills search for "Sundry Debtors"
// and "Sundry Creditors" by exact text, so a rename here must be made there too.
std::vector<SimGroup> StandardGroups() {
  return {{"Capital Account", "Primary", false, false},
          {"Current Assets", "Primary", false, true},
          {"Current Liabilities", "Primary", false, false},
          {"Sundry Debtors", "Current Assets", false, true},
          {"Sundry Creditors", "Current Liabilities", false, false},
          {"Bank Accounts", "Current Assets", false, true},
          {"Cash-in-Hand", "Current Assets", false, true},
          {"Duties & Taxes", "Current Liabilities", false, false},
          {"Loans (Liability)", "Primary", false, false},
          {"Bank OD A/c", "Loans (Liability)", false, false},
          {"Sales Accounts", "Primary", true, false},
          {"Purchase Accounts", "Primary", true, true},
          {"Direct Expenses", "Primary", true, true},
          {"Indirect Expenses", "Primary", true, true},
          {"Indirect Incomes", "Primary", true, false}};
}

void AddLedgers(SimCompany& company, const GeneratorOptions& options, uint64_t company_index) {
  // The returned reference points into company.ledgers and is good only until the next add, which
  // may move the vector. Both `od` and `party` are finished with before that happens.
  const auto add = [&](std::string name, std::string parent) -> SimLedger& {
    SimLedger ledger;
    ledger.guid = GUID(options.seed, company_index, 1, company.ledgers.size());
    ledger.alter_id = TakeMasterAlterID(company);
    ledger.name = std::move(name);
    ledger.parent = std::move(parent);
    company.ledgers.push_back(std::move(ledger));
    return company.ledgers.back();
  };
  add("Cash", "Cash-in-Hand").opening_balance = -25000;
  add("HDFC Bank", "Bank Accounts").opening_balance = -150000;
  SimLedger& od = add("State Bank OD", "Bank OD A/c");
  od.od_limit = "5,00,000.00";
  od.credit_limit = "1,00,000.00";
  add("Sales", "Sales Accounts");
  add("Purchase", "Purchase Accounts");
  add("Output GST", "Duties & Taxes");
  add("Input GST", "Duties & Taxes");
  add("Freight Inward", "Direct Expenses");
  add("Rent", "Indirect Expenses");
  add("Salaries", "Indirect Expenses");
  add("Electricity", "Indirect Expenses");
  add("Interest Received", "Indirect Incomes");
  add("Capital", "Capital Account").opening_balance = 500000;

  // The 13 ledgers above count towards options.ledgers: 20 gives 7 parties. The floor of 4 leaves
  // two customers and two suppliers, so MakeVoucher finds both kinds in a generated company.
  const int parties = std::max(4, options.ledgers - static_cast<int>(company.ledgers.size()));
  for (int i = 0; i < parties; ++i) {
    const bool customer = i % 2 == 0;
    const std::string base = kPartyNames[static_cast<size_t>(i) % std::size(kPartyNames)];
    // The eight base names repeat, and from the ninth party on the index keeps them apart: party 8
    // is "Acme Retail 8".
    std::string name = base + (i >= static_cast<int>(std::size(kPartyNames)) ? " " + std::to_string(i) : "");
    // A lone E9 byte is not valid UTF-8. Party 3 is a supplier, so the name also reaches bills and
    // purchase vouchers, which copy it.
    if (options.quirks.contains("invalid-utf8") && i == 3) name = "Caf\xE9 Supplies";
    SimLedger& party = add(name, customer ? "Sundry Debtors" : "Sundry Creditors");
    party.opening_balance = customer ? -Money(options.seed, company_index, 100 + i, 0, 20000) : 0;
    party.address = std::to_string(10 + i) + " Market Road, Pune";
    // % binds tighter than +, so the number part stays between 10000000 and 19999999 and the phone
    // has ten digits: party 1 gets 9810007919.
    party.phone = "98" + std::to_string(10000000 + i * 7919 % 10000000);
    party.email = "accounts" + std::to_string(i) + "@example.in";
    party.gstin = "27ABCDE" + std::to_string(1000 + i) + "F1Z5";
    party.credit_limit = customer ? "50,000.00" : "";
    party.credit_period = std::to_string(15 * (1 + i % 4)) + " Days";
  }
}

void AddStock(SimCompany& company, const GeneratorOptions& options, uint64_t company_index) {
  for (int i = 0; i < options.stock_items; ++i) {
    SimStockItem item;
    item.guid = GUID(options.seed, company_index, 2, static_cast<uint64_t>(i));
    item.name = "Item " + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i);
    if (options.quirks.contains("language-names") && i == 1) item.language_name = item.name;
    item.category = i % 2 == 0 ? "Finished Goods" : "Raw Material";
    item.unit = i % 3 == 0 ? "Kg" : "Nos";
    item.reorder_base = std::to_string(5 + i) + " " + item.unit;
    const double rate = Money(options.seed, company_index, 300 + i, 10, 900);
    const double main_qty = static_cast<double>(Pick(options.seed, company_index, 400 + i, 200));
    // Both godowns of an item use the one rate, so value divided by quantity agrees between them
    // up to rounding. A quantity can be 0, and then the value is 0 too.
    item.godowns.push_back({"Main Location", main_qty, Round2(main_qty * rate)});
    if (i % 3 == 0) {
      const double shop_qty = static_cast<double>(Pick(options.seed, company_index, 500 + i, 50));
      item.godowns.push_back({"Shop", shop_qty, Round2(shop_qty * rate)});
    }
    company.stock_items.push_back(std::move(item));
  }
}

// Needs the ledgers in place, and must not add any while the pointers in `parties` are in use. The
// bills stand on their own: no voucher is made for them.
void AddBills(SimCompany& company, const GeneratorOptions& options, uint64_t company_index) {
  std::vector<const SimLedger*> parties;
  for (const SimLedger& ledger : company.ledgers) {
    if (ledger.parent == "Sundry Debtors" || ledger.parent == "Sundry Creditors") parties.push_back(&ledger);
  }
  for (int i = 0; i < options.bills && !parties.empty(); ++i) {
    const SimLedger& party = *parties[static_cast<size_t>(i) % parties.size()];
    SimBill bill;
    bill.receivable = party.parent == "Sundry Debtors";
    bill.party = party.name;
    bill.reference = (bill.receivable ? "INV-" : "PB-") + std::to_string(1000 + i);
    // Bills fall 0 to 119 days before the end date and are due after 30, so some are overdue at
    // the end date and others are not.
    bill.date = AddDays(options.end_date, -static_cast<int>(Pick(options.seed, company_index, 600 + i, 120)));
    bill.due = AddDays(bill.date, 30);
    const double amount = Money(options.seed, company_index, 700 + i, 500, 90000);
    bill.amount = bill.receivable ? -amount : amount;
    company.bills.push_back(std::move(bill));
  }
}

// Looks at the direct parent only, not at groups further up. Any pick will do, as it is reduced to
// the number of matches; with no match the result is null and the caller must check.
const SimLedger* LedgerIn(const SimCompany& company, const std::string& parent, uint64_t pick) {
  std::vector<const SimLedger*> matches;
  for (const SimLedger& ledger : company.ledgers) {
    if (ledger.parent == parent) matches.push_back(&ledger);
  }
  return matches.empty() ? nullptr : matches[pick % matches.size()];
}

// The day (from the start) of voucher i of n over `span` days when nine in ten fall into three
// months near the end of the span, as a company that moved its history into Tally late would.
int64_t SkewedDay(int64_t i, int64_t n, int64_t span) {
  // For 1000 vouchers over 730 days, the busy stretch is 90 days from day 610 and the quiet part
  // has 100 vouchers. Voucher 50 falls on day 305, voucher 100 on day 610 and voucher 999 on day
  // 699. A span under 120 days starts its busy stretch on day 0.
  const int64_t busy = std::min<int64_t>(90, span);
  const int64_t busy_start = std::max<int64_t>(0, span - 120);
  const int64_t quiet = n / 10;
  // The day never goes down as i grows, which keeps generated vouchers in date order. The max
  // calls avoid dividing by zero: with fewer than ten vouchers, quiet is 0 and all of them are
  // busy ones.
  if (i < quiet) return i * std::max<int64_t>(busy_start, 1) / std::max<int64_t>(quiet, 1);
  return busy_start + (i - quiet) * busy / std::max<int64_t>(n - quiet, 1);
}

}  // namespace

// Only ever raises the two probe values, so a loaded file whose probe is already ahead of its
// vouchers or ledgers keeps it. books_from becomes the 1 April on or before the first voucher:
// 20240215 gives 20230401. That reads the front voucher, so the vouchers must already be in date
// order; without vouchers books_from stays as it was.
void SettleProbeValues(SimCompany& company) {
  for (const SimVoucher& v : company.vouchers) company.alt_vch_id = std::max(company.alt_vch_id, v.alter_id);
  for (const SimLedger& l : company.ledgers) company.alt_mst_id = std::max(company.alt_mst_id, l.alter_id);
  if (company.books_from.empty() && !company.vouchers.empty()) {
    const std::string& first = company.vouchers.front().date;
    const int year = std::stoi(first.substr(0, 4)) - (first.substr(4, 4) < "0401" ? 1 : 0);
    company.books_from = std::to_string(year) + "0401";
  }
}

// Leaves out "voucher-without-guid", "unbalanced", "missing-alterids", "separate-counters" and
// "empty-company". A quirk added to the generator is not included until it is listed here.
std::set<std::string> SafeQuirks() {
  return {"controls", "invalid-utf8", "name-child", "language-names", "cancelled", "orders"};
}

// The pointer leads into `companies` and does not outlive a change to that vector. The name must
// match exactly; null means there is no such company.
SimCompany* SimWorld::Find(const std::string& name) {
  for (SimCompany& company : companies) {
    if (company.name == name) return &company;
  }
  return nullptr;
}

const SimCompany* SimWorld::Find(const std::string& name) const {
  for (const SimCompany& company : companies) {
    if (company.name == name) return &company;
  }
  return nullptr;
}

std::string AddDays(const std::string& yyyymmdd, int days) {
  return FromDays(ToDays(yyyymmdd) + std::chrono::days(days));
}

// Builds a voucher and takes an alteration ID for it, but leaves adding it to the company to the
// caller. The GUID depends on seed, company name and index, so an index used twice for one company
// gives the same GUID twice.
SimVoucher MakeVoucher(SimCompany& company, uint64_t index, const std::string& date, uint64_t seed) {
  SimVoucher voucher;
  voucher.guid = GUID(seed, std::hash<std::string>{}(company.name) & 0xFFFF, 3, index);
  // Vouchers draw on this counter even when separate_counters is set; only masters move to the
  // other one.
  voucher.alter_id = company.next_alter_id++;
  voucher.master_id = static_cast<int64_t>(index) + 1;
  voucher.date = date;
  // Of ten kinds, 0 to 3 are sales, 4 and 5 purchases, 6 and 7 receipts, 8 a payment and 9 a
  // journal. When the needed party is missing, the voucher falls to the next branch that fits, and
  // the last one needs no party.
  const uint64_t kind = Pick(seed, index, 1, 10);
  const double base = Money(seed, index, 2, 100, 50000);
  const SimLedger* customer = LedgerIn(company, "Sundry Debtors", Pick(seed, index, 3, 1000));
  const SimLedger* supplier = LedgerIn(company, "Sundry Creditors", Pick(seed, index, 4, 1000));
  const SimStockItem* item = company.stock_items.empty()
                                 ? nullptr
                                 : &company.stock_items[Pick(seed, index, 5, company.stock_items.size())];
  // From 1 to 20, never 0, because the stock lines divide by it.
  const double quantity = static_cast<double>(1 + Pick(seed, index, 6, 20));

  if (kind < 4 && customer != nullptr) {  // sales with GST and a stock line
    const double gst = Round2(base * 0.18);
    voucher.type = "Sales";
    voucher.number = "S/" + std::to_string(index + 1);
    voucher.party = customer->name;
    // A base of 1000 gives GST of 180 and legs of -1180, 1000 and 180, which sum to zero.
    voucher.legs = {{customer->name, -Round2(base + gst)}, {"Sales", base}, {"Output GST", gst}};
    // Stock leaving is negative here and positive in a purchase. The amount is the exact base
    // while the rate is rounded, so quantity times rate can be a little off: 100 over 3 gives
    // 33.33.
    if (item != nullptr) voucher.stock.push_back({item->name, -quantity, Round2(base / quantity), base});
  } else if (kind < 6 && supplier != nullptr) {  // purchase
    const double gst = Round2(base * 0.18);
    voucher.type = "Purchase";
    voucher.number = "P/" + std::to_string(index + 1);
    voucher.party = supplier->name;
    voucher.legs = {{"Purchase", -base}, {"Input GST", -gst}, {supplier->name, Round2(base + gst)}};
    if (item != nullptr) voucher.stock.push_back({item->name, quantity, Round2(base / quantity), base});
  } else if (kind < 8 && customer != nullptr) {  // receipt
    voucher.type = "Receipt";
    voucher.number = "R/" + std::to_string(index + 1);
    voucher.party = customer->name;
    voucher.legs = {{"HDFC Bank", -base}, {customer->name, base}};
  } else {  // payment of an expense
    static const char* const kExpenses[] = {"Rent", "Salaries", "Electricity", "Freight Inward"};
    const std::string expense = kExpenses[Pick(seed, index, 7, 4)];
    voucher.type = kind == 9 ? "Journal" : "Payment";
    voucher.number = (kind == 9 ? "J/" : "PY/") + std::to_string(index + 1);
    voucher.legs = {{expense, -base}, {kind == 9 ? "Cash" : "HDFC Bank", base}};
  }
  voucher.narration = "Being " + voucher.type + " entry " + voucher.number;
  return voucher;
}

double Round2(double value) { return std::round(value * 100.0) / 100.0; }

// With one counter, ledgers and vouchers share a single sequence. With separate counters the two
// run independently, so a ledger and a voucher can carry the same ID.
int64_t TakeMasterAlterID(SimCompany& company) {
  return company.separate_counters ? company.next_master_alter_id++ : company.next_alter_id++;
}

SimWorld GenerateWorld(const GeneratorOptions& options) {
  SimWorld world;
  const auto end = ToDays(options.end_date);
  // Both ends are included, hence the - 1: one year ending 20250331 starts on 20240401 and spans
  // 365 days. Leap days are not added, so longer spans can start a day or more later in the
  // calendar.
  const auto start = end - std::chrono::days(365 * options.years - 1);
  const int64_t span_days = (end - start).count() + 1;

  for (int c = 0; c < options.companies; ++c) {
    SimCompany company;
    company.name = kCompanyNames[static_cast<size_t>(c) % std::size(kCompanyNames)];
    if (c >= static_cast<int>(std::size(kCompanyNames))) company.name += " " + std::to_string(c);
    company.groups = StandardGroups();
    // Must be set before AddLedgers, which already takes master alteration IDs.
    company.separate_counters = options.quirks.contains("separate-counters");
    AddLedgers(company, options, static_cast<uint64_t>(c));
    AddStock(company, options, static_cast<uint64_t>(c));
    AddBills(company, options, static_cast<uint64_t>(c));
    company.vouchers.reserve(static_cast<size_t>(options.vouchers));
    const int64_t count = std::max<int64_t>(options.vouchers, 1);
    for (int64_t i = 0; i < options.vouchers; ++i) {
      // An even spread puts voucher 500 of 1000 on day 182 of 365. Either spread yields rising
      // dates, so appending keeps the vouchers sorted.
      const std::string date =
          FromDays(start + std::chrono::days(options.spread == "skewed" ? SkewedDay(i, count, span_days)
                                                                        : i * span_days / count));
      SimVoucher voucher =
          MakeVoucher(company, static_cast<uint64_t>(i), date, options.seed + static_cast<uint64_t>(c));
      const auto& q = options.quirks;
      // Puts in control characters both as a character reference and as a raw byte; XML 1.0 allows
      // neither. The remainders in these quirks differ, so small worlds show them on different
      // vouchers, the first of these at i = 7.
      if (q.contains("controls") && i % 50 == 7) voucher.narration += " &#4;bell\x07 &#x1F;unit";
      if (q.contains("cancelled") && i % 97 == 11) voucher.cancelled = true;
      // Changes the type alone; the number, legs and stock lines stay those of the voucher first
      // made.
      if (q.contains("orders") && i % 101 == 13) voucher.type = "Sales Order";
      if (q.contains("voucher-without-guid") && i == 5) voucher.guid.clear();
      if (q.contains("unbalanced") && i == 6) voucher.legs.front().amount -= 1;
      company.vouchers.push_back(std::move(voucher));
    }
    company.name_as_child = options.quirks.contains("name-child") && c == 1;
    // Done before SettleProbeValues, so the zeroed IDs do not raise alt_mst_id.
    if (options.quirks.contains("missing-alterids")) {
      for (SimLedger& ledger : company.ledgers) ledger.alter_id = 0;
    }
    // A copy of the first voucher, on the same date, so putting it in front keeps the date order.
    // Its fresh alteration ID is the highest although it stands first. It is added after the loop
    // so that it does not shift the vouchers the other quirks picked.
    if (options.quirks.contains("cancelled") && !company.vouchers.empty()) {
      SimVoucher nameless = company.vouchers.front();
      nameless.guid.clear();
      nameless.cancelled = true;
      nameless.alter_id = company.next_alter_id++;
      company.vouchers.insert(company.vouchers.begin(), std::move(nameless));
    }
    SettleProbeValues(company);
    world.companies.push_back(std::move(company));
  }
  if (options.quirks.contains("empty-company")) {
    SimCompany empty;
    empty.name = "Fresh Books Pvt Ltd";
    empty.groups = StandardGroups();
    empty.separate_counters = options.quirks.contains("separate-counters");
    // Takes the index after the last generated company, so its ledger GUIDs are hashed from
    // different inputs. It has ledgers but no stock, bills or vouchers.
    AddLedgers(empty, options, static_cast<uint64_t>(options.companies));
    SettleProbeValues(empty);
    world.companies.push_back(std::move(empty));
  }
  // Added to every world, so there is at least one company more than options.companies asks for.
  // It holds no groups, ledgers or vouchers.
  SimCompany aggregate;
  aggregate.name = "Group Consolidated";
  aggregate.aggregate = true;
  world.companies.push_back(std::move(aggregate));
  return world;
}

// The member names are the keys of the data file, so renaming one changes the format. A key
// missing from any of these types makes loading fail, while a company's own missing keys take
// their defaults.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SimGroup, name, parent, is_revenue, is_deemed_positive)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SimLedger, guid, alter_id, name, parent, opening_balance, address, phone,
                                   email, gstin, credit_limit, od_limit, credit_period)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SimLeg, ledger, amount)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SimStockLine, item, quantity, rate, amount)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SimVoucher, guid, alter_id, master_id, number, type, date, party,
                                   narration, cancelled, legs, stock)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SimGodownBalance, godown, quantity, value)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SimStockItem, guid, name, language_name, category, unit, reorder_base,
                                   godowns)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SimBill, party, reference, date, due, amount, receivable)
// Files written before the probe values existed still load; SettleProbeValues fills them in.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SimCompany, name, aggregate, name_as_child, next_alter_id,
                                                separate_counters, next_master_alter_id, alt_vch_id,
                                                alt_mst_id, books_from, deletions_move_probe,
                                                automatic_numbering, groups, ledgers, vouchers, stock_items,
                                                bills)

json WorldToJson(const SimWorld& world) { return json{{"companies", world.companies}}; }

Result<SimWorld> WorldFromJson(const json& document) {
  try {
    SimWorld world;
    document.at("companies").get_to(world.companies);
    for (SimCompany& company : world.companies) {
      // SettleProbeValues takes the first voucher as the earliest, so the sort must come before
      // it. Being stable, it keeps the file's order among vouchers of one day.
      std::stable_sort(company.vouchers.begin(), company.vouchers.end(),
                       [](const SimVoucher& a, const SimVoucher& b) { return a.date < b.date; });
      SettleProbeValues(company);
    }
    return world;
  } catch (const json::exception& error) {
    return Error(std::string("invalid data file: ") + error.what());
  }
}

}  // namespace brenvault::tallysim
