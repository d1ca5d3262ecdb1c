/*
 * Plays Tally's side of the XML exchange over a simulated world that it only reads.
 * ParseSimRequest turns an envelope into a SimRequest, and WriteAnswer chooses a writer by the
 * request's id and streams the XML to an AnswerWriter. Filter formulas travel as text in the
 * request until ParseSimFilters reduces them to one range of alteration IDs and a company flag.
 * The writers share a buffer that remembers a failed write, so a false result means the receiver
 * stopped taking data. A formula or report that cannot be handled is answered with a LINEERROR
 * envelope, which counts as a successful write.
 */
#include "sim_answers.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "tally/values.h"

namespace brenvault::tallysim {
namespace {

// A threshold and not a limit: it is tested after each append, so a piece can exceed 65,536 bytes
// by part of the last text added.
constexpr size_t kFlushBytes = 64 * 1024;

// Buffers the answer and hands it on in pieces of about 64 KiB.
class Out {
 public:
  // Only a reference is kept, so the AnswerWriter must outlive this object.
  explicit Out(const AnswerWriter& write) : write_(write) {}
  Out& operator<<(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushBytes) Flush();
    return *this;
  }
  // Each answer has to end with this call: there is no destructor to hand on the remaining bytes.
  // With an empty buffer it writes nothing and just reports the state.
  bool Flush() {
    // Once a write has failed, ok_ stays false and the writer is not called again. The buffer is
    // still cleared, so output after a failure is dropped and does not pile up.
    if (ok_ && !buffer_.empty()) ok_ = write_(buffer_);
    buffer_.clear();
    return ok_;
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  const AnswerWriter& write_;
  std::string buffer_;
  bool ok_ = true;
};

// Tally escapes markup characters and passes everything else through, control bytes included.
std::string Esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Attribute values in this file stand in double quotes, so this character must be escaped
      // while an apostrophe may pass.
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Two decimals with no digit grouping: 1234.5 becomes "1234.50". A number too long for the buffer
// is cut by snprintf and does not overrun it.
std::string Amount(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

std::string Quantity(double value, const std::string& unit) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g %s", value, unit.c_str());
  return buffer;
}

// Voucher dates are already stored in the form the answer carries, so they pass unchanged; bill
// reports use ShortDate instead.
std::string TallyDate(const std::string& yyyymmdd) { return yyyymmdd; }

std::string ShortDate(const std::string& yyyymmdd) {  // 1-Apr-24, as reports write dates
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "20240401" gives month 4, day 1 and year "24". The text must have all eight digits and a month
  // from 01 to 12, because the month indexes the table directly.
  const int month = std::stoi(yyyymmdd.substr(4, 2));
  return std::to_string(std::stoi(yyyymmdd.substr(6, 2))) + "-" + kMonths[month - 1] + "-" +
         yyyymmdd.substr(2, 2);
}

// Only the text is escaped. The name goes out as it is, so it has to be a valid tag already.
std::string Element(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + Esc(text) + "</" + std::string(name) + ">";
}

// Collections share this frame, with their objects between the two halves. The ledger export and
// the reports write a bare ENVELOPE instead.
const char kCollectionOpen[] =
    "<ENVELOPE>\n <HEADER>\n  <VERSION>1</VERSION>\n  <STATUS>1</STATUS>\n </HEADER>\n <BODY>\n  "
    "<DESC></DESC>\n"
    "  <DATA>\n   <COLLECTION>\n";
const char kCollectionClose[] = "   </COLLECTION>\n  </DATA>\n </BODY>\n</ENVELOPE>\n";

// Returns the first match or null. The pointer refers into the company's own list and is valid
// only as long as that list is unchanged.
const SimStockItem* StockItemNamed(const SimCompany& company, const std::string& name) {
  for (const SimStockItem& item : company.stock_items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

// The company serves only to look up stock units and may be null.
void WriteVoucher(Out& out, const SimVoucher& v, const SimCompany* company) {
  out << "    <VOUCHER VCHTYPE=\"" << Esc(v.type) << "\" ACTION=\"Create\">\n";
  out << "     " << Element("GUID", v.guid) << "\n     " << Element("ALTERID", std::to_string(v.alter_id))
      << "\n";
  out << "     " << Element("MASTERID", std::to_string(v.master_id)) << "\n     "
      << Element("DATE", TallyDate(v.date)) << "\n";
  out << "     " << Element("VOUCHERTYPENAME", v.type) << "\n     " << Element("VOUCHERNUMBER", v.number)
      << "\n";
  out << "     " << Element("PARTYLEDGERNAME", v.party) << "\n";
  // The voucher's own amount is that of its first leg, so the order of the legs matters. A voucher
  // without legs reports 0.00.
  out << "     " << Element("AMOUNT", Amount(v.legs.empty() ? 0 : v.legs.front().amount)) << "\n";
  out << "     " << Element("NARRATION", v.narration) << "\n";
  out << "     " << Element("ISCANCELLED", v.cancelled ? "Yes" : "No") << "\n";
  for (const SimLeg& leg : v.legs) {
    out << "     <ALLLEDGERENTRIES.LIST>" << Element("LEDGERNAME", leg.ledger)
        << Element("AMOUNT", Amount(leg.amount)) << "</ALLLEDGERENTRIES.LIST>\n";
  }
  for (const SimStockLine& line : v.stock) {
    // Without a company, or when the item is not in its list, the unit falls back to "Nos".
    const SimStockItem* item = company != nullptr ? StockItemNamed(*company, line.item) : nullptr;
    const std::string unit = item != nullptr ? item->unit : "Nos";
    out << "     <ALLINVENTORYENTRIES.LIST>" << Element("STOCKITEMNAME", line.item)
        << Element("ACTUALQTY", Quantity(line.quantity, unit))
        << Element("BILLEDQTY", Quantity(line.quantity, unit))
        << Element("RATE", Amount(line.rate) + "/" + unit) << Element("AMOUNT", Amount(line.amount))
        << "</ALLINVENTORYENTRIES.LIST>\n";
  }
  out << "    </VOUCHER>\n";
}

// Vouchers of the range, dates inclusive; the list is sorted by date.
template <typename Visit>
bool ForEachVoucherIn(const SimCompany& company, const SimRequest& request, Visit visit,
                      const SimFilter& filter = {}) {
  // Dates are YYYYMMDD text, so comparing them as text orders them by time. An empty start begins
  // at the first voucher, and an empty end leaves the range open.
  const auto begin =
      std::lower_bound(company.vouchers.begin(), company.vouchers.end(), request.from,
                       [](const SimVoucher& v, const std::string& date) { return v.date < date; });
  for (auto it = begin; it != company.vouchers.end() && (request.to.empty() || it->date <= request.to);
       ++it) {
    if (!filter.Admits(it->alter_id)) continue;
    // False means the visitor stopped the walk, which writers do when output has failed. Vouchers
    // the filter rejects are skipped without ending it.
    if (!visit(*it)) return false;
  }
  return true;
}

bool WriteCompanyProbe(Out& out, const SimWorld& world, const SimRequest& request, const SimFilter& filter,
                       bool legacy) {
  out << kCollectionOpen;
  for (const SimCompany& company : world.companies) {
    // The flag comes from a $Name formula. Legacy answers do not parse formulas, so they list all
    // companies.
    if (filter.current_company_only && company.name != request.company) continue;
    out << "    <COMPANY NAME=\"" << Esc(company.name) << "\">";
    if (!legacy) {
      // A company whose vouchers never took an alteration ID has none to report.
      if (company.alt_vch_id > 0) out << Element("ALTVCHID", std::to_string(company.alt_vch_id));
      out << Element("ALTMSTID", std::to_string(company.alt_mst_id))
          << Element("BOOKSFROM", company.books_from);
    }
    out << "</COMPANY>\n";
  }
  out << kCollectionClose;
  return out.Flush();
}

bool WriteCompanies(Out& out, const SimWorld& world) {
  out << kCollectionOpen;
  for (const SimCompany& company : world.companies) {
    // Some companies carry their name in a child element and leave the attribute empty, so a
    // reader has to look in both places.
    if (company.name_as_child) {
      out << "    <COMPANY NAME=\"\">" << Element("NAME", company.name);
    } else {
      out << "    <COMPANY NAME=\"" << Esc(company.name) << "\">";
    }
    out << Element("ISAGGREGATE", company.aggregate ? "Yes" : "No") << "</COMPANY>\n";
  }
  out << kCollectionClose;
  return out.Flush();
}

bool WriteGroups(Out& out, const SimCompany& company) {
  out << kCollectionOpen;
  for (const SimGroup& group : company.groups) {
    out << "    <GROUP NAME=\"" << Esc(group.name) << "\">" << Element("PARENT", group.parent)
        << Element("ISREVENUE", group.is_revenue ? "Yes" : "No")
        << Element("ISDEEMEDPOSITIVE", group.is_deemed_positive ? "Yes" : "No") << "</GROUP>\n";
  }
  out << kCollectionClose;
  return out.Flush();
}

// Closing balance = opening balance + every leg of every accounting voucher.
std::map<std::string, double> ClosingBalances(const SimCompany& company) {
  std::map<std::string, double> balances;
  // Seeding from the ledger list gives each ledger an entry even if no voucher touches it;
  // WriteLedgerExport relies on that when it calls at().
  for (const SimLedger& ledger : company.ledgers) balances[ledger.name] = ledger.opening_balance;
  for (const SimVoucher& v : company.vouchers) {
    // Cancelled vouchers and sales orders do not move balances. An opening 1000 with legs of -250
    // and 100 closes at 850.
    if (v.cancelled || v.type == "Sales Order") continue;
    for (const SimLeg& leg : v.legs) balances[leg.ledger] += leg.amount;
  }
  return balances;
}

// Zero stands for a ledger without an alteration ID and is written as an empty element, not as
// "0".
std::string AlterIDText(int64_t alter_id) { return alter_id == 0 ? "" : std::to_string(alter_id); }

bool WriteLedgerExport(Out& out, const SimCompany& company, const SimFilter& filter) {
  // Balances come from all the company's vouchers, whatever the request's dates or filter. The
  // filter only decides which ledgers are written.
  const auto balances = ClosingBalances(company);
  out << "<ENVELOPE>\n";
  for (const SimLedger& l : company.ledgers) {
    if (!filter.Admits(l.alter_id)) continue;
    out << "<LEDGER>" << Element("GUID", l.guid) << Element("ALTERID", AlterIDText(l.alter_id))
        << Element("NAME", l.name) << Element("PARENT", l.parent)
        << Element("OPENINGBALANCE", Amount(l.opening_balance))
        << Element("CLOSINGBALANCE", Amount(balances.at(l.name))) << Element("ADDRESS", l.address)
        << Element("PHONE", l.phone) << Element("EMAIL", l.email) << Element("GSTIN", l.gstin)
        << Element("CREDITLIMIT", l.credit_limit) << Element("ODLIMIT", l.od_limit)
        << Element("BILLCREDITPERIOD", l.credit_period) << "</LEDGER>\n";
  }
  out << "</ENVELOPE>\n";
  return out.Flush();
}

// Takes no filter, so the scan lists the company's full set of ledgers even when the request
// carries formulas.
bool WriteLedgerScan(Out& out, const SimCompany& company) {
  out << kCollectionOpen;
  for (const SimLedger& l : company.ledgers) {
    out << "    <LEDGER NAME=\"" << Esc(l.name) << "\">" << Element("GUID", l.guid)
        << Element("ALTERID", AlterIDText(l.alter_id)) << Element("NAME", l.name) << "</LEDGER>\n";
  }
  out << kCollectionClose;
  return out.Flush();
}

bool WriteVoucherScan(Out& out, const SimCompany& company, const SimRequest& request,
                      const SimFilter& filter) {
  out << kCollectionOpen;
  const bool complete = ForEachVoucherIn(
      company, request,
      [&](const SimVoucher& v) {
        out << "    <VOUCHER>" << Element("GUID", v.guid) << Element("ALTERID", std::to_string(v.alter_id))
            << Element("MASTERID", std::to_string(v.master_id)) << Element("DATE", v.date)
            << Element("VOUCHERNUMBER", v.number) << Element("VOUCHERTYPENAME", v.type)
            << Element("ISCANCELLED", v.cancelled ? "Yes" : "No") << "</VOUCHER>\n";
        // Ends the walk at the first voucher after a failed write, instead of formatting the rest
        // for a receiver that has gone.
        return out.ok();
      },
      filter);
  out << kCollectionClose;
  return complete && out.Flush();
}

// Sums the item's godowns as quantity and value; an item without any gives zero for both.
std::pair<double, double> Totals(const SimStockItem& item) {
  double quantity = 0, value = 0;
  for (const auto& g : item.godowns) {
    quantity += g.quantity;
    value += g.value;
  }
  return {quantity, value};
}

bool WriteStockItems(Out& out, const SimCompany& company) {
  out << kCollectionOpen;
  for (const SimStockItem& item : company.stock_items) {
    const auto [quantity, value] = Totals(item);
    // An item with a language name gets an empty NAME attribute, and its name follows in the
    // LANGUAGENAME list below. The closing value changes sign on the way out: 5000 in stock is
    // written as -5000.00.
    out << "    <STOCKITEM NAME=\"" << Esc(item.language_name.empty() ? item.name : "") << "\">"
        << Element("GUID", item.guid) << Element("CATEGORY", item.category) << Element("BASEUNITS", item.unit)
        << Element("CLOSINGBALANCE", Quantity(quantity, item.unit)) << Element("CLOSINGVALUE", Amount(-value))
        << Element("REORDERBASE", item.reorder_base);
    if (!item.language_name.empty()) {
      out << "<LANGUAGENAME.LIST><NAME.LIST TYPE=\"String\">" << Element("NAME", item.language_name)
          << "</NAME.LIST></LANGUAGENAME.LIST>";
    }
    out << "</STOCKITEM>\n";
  }
  out << kCollectionClose;
  return out.Flush();
}

// Returns finished markup that callers must not escape again, so the quantity is escaped here. The
// value's sign is flipped as in the stock item collection.
std::string StockInfo(double quantity, const std::string& unit, double value) {
  return "<DSPSTKINFO><DSPSTKCL><DSPCLQTY>" + Esc(Quantity(quantity, unit)) +
         "</DSPCLQTY><DSPCLRATE></DSPCLRATE>"
         "<DSPCLAMTA>" +
         Amount(-value) + "</DSPCLAMTA></DSPSTKCL></DSPSTKINFO>\n";
}

bool WriteStockSummary(Out& out, const SimCompany& company) {
  out << "<ENVELOPE>\n";
  for (const SimStockItem& item : company.stock_items) {
    // The item's total comes first, then one row per godown. The figures carry no name of their
    // own and belong to the name element just before them, so the order must be kept.
    const auto [quantity, value] = Totals(item);
    out << "<DSPACCNAME><DSPDISPNAME>" << Esc(item.name) << "</DSPDISPNAME></DSPACCNAME>\n";
    out << StockInfo(quantity, item.unit, value);
    for (const SimGodownBalance& g : item.godowns) {
      out << "<SSBATCHNAME><SSGODOWN>" << Esc(g.godown) << "</SSGODOWN></SSBATCHNAME>\n";
      out << StockInfo(g.quantity, item.unit, g.value);
    }
  }
  out << "</ENVELOPE>\n";
  return out.Flush();
}

bool WriteBills(Out& out, const SimCompany& company, bool receivable) {
  out << "<ENVELOPE>\n";
  for (const SimBill& bill : company.bills) {
    // Each bill belongs to one side, and the two bill reports differ only in this test.
    if (bill.receivable != receivable) continue;
    // The amount and dates after BILLFIXED are its siblings, not its children, so a reader ties
    // them to the bill by their order alone.
    out << "<BILLFIXED>" << Element("BILLDATE", ShortDate(bill.date)) << Element("BILLREF", bill.reference)
        << Element("BILLPARTY", bill.party) << "</BILLFIXED>\n"
        << Element("BILLCL", Amount(bill.amount)) << "\n"
        << Element("BILLDUE", ShortDate(bill.due)) << "\n<BILLOVERDUE>0</BILLOVERDUE>\n";
  }
  out << "</ENVELOPE>\n";
  return out.Flush();
}

bool WriteProfitAndLoss(Out& out, const SimCompany& company, const SimRequest& request,
                        const AnswerOptions& options) {
  // Sets both the order of the sections and which ones appear: sums for any other group are
  // collected but not written.
  static const char* const kOrder[] = {"Sales Accounts", "Purchase Accounts", "Direct Expenses",
                                       "Indirect Expenses", "Indirect Incomes"};
  // Maps a ledger to its direct parent. A ledger filed under a subgroup counts for that subgroup
  // and is not carried up to the group above it.
  std::map<std::string, std::string> group_of;
  for (const SimLedger& l : company.ledgers) group_of[l.name] = l.parent;
  std::map<std::string, std::map<std::string, double>> sums;  // group -> ledger -> amount
  // Uses the request's dates but no alteration ID filter. The visitor never stops early, so the
  // result can be ignored.
  ForEachVoucherIn(company, request, [&](const SimVoucher& v) {
    if (v.cancelled || v.type == "Sales Order") return true;
    for (const SimLeg& leg : v.legs) {
      const auto found = group_of.find(leg.ledger);
      // A leg naming a ledger the company does not have is left out of the sums.
      if (found != group_of.end()) sums[found->second][leg.ledger] += leg.amount;
    }
    return true;
  });
  out << "<ENVELOPE>\n";
  for (const char* group : kOrder) {
    const auto found = sums.find(group);
    if (found == sums.end()) continue;
    double total = 0;
    for (const auto& [ledger, amount] : found->second) total += amount;
    // Group totals fill BSMAINAMT and ledger amounts BSSUBAMT. Two sales ledgers of 300 and 200
    // give a main amount of 500.00, then sub amounts of 300.00 and 200.00.
    out << "<DSPACCNAME><DSPDISPNAME>" << Esc(group) << "</DSPDISPNAME></DSPACCNAME>\n"
        << "<PLAMT><PLSUBAMT></PLSUBAMT><BSMAINAMT>" << Amount(total) << "</BSMAINAMT></PLAMT>\n";
    for (const auto& [ledger, amount] : found->second) {
      out << "<BSNAME><DSPACCNAME><DSPDISPNAME>" << Esc(ledger) << "</DSPDISPNAME></DSPACCNAME></BSNAME>\n"
          << "<BSAMT><BSSUBAMT>" << Amount(amount) << "</BSSUBAMT><BSMAINAMT></BSMAINAMT></BSAMT>\n";
    }
  }
  // The error line joins the normal figures in the same envelope, so a reader that looks only for
  // figures would miss it.
  if (!options.pnl_line_error.empty()) out << Element("LINEERROR", options.pnl_line_error) << "\n";
  out << "</ENVELOPE>\n";
  return out.Flush();
}

// Strings that libxml2 hands out must go back through xmlFree, not delete.
struct XmlFreeDeleter {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

// The content includes the text of nested elements. A null result from libxml2 becomes an empty
// string.
std::string TextOf(xmlNodePtr node) {
  std::unique_ptr<xmlChar, XmlFreeDeleter> content(xmlNodeGetContent(node));
  return content ? std::string(reinterpret_cast<const char*>(content.get())) : "";
}

// Names and formulas are kept apart during the walk because a formula may be defined after the
// element that uses it; ParseSimRequest joins them at the end.
struct Definitions {
  std::vector<std::string> filter_names;
  std::map<std::string, std::string> formulas;
};

// Siblings are taken by the loop and children by recursion, in document order. Where a
// single-valued element occurs twice, the later one wins.
void Collect(xmlNodePtr node, SimRequest& request, Definitions& definitions) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    const std::string name = reinterpret_cast<const char*>(node->name);
    const std::string parent = node->parent != nullptr && node->parent->name != nullptr
                                   ? reinterpret_cast<const char*>(node->parent->name)
                                   : "";
    // TYPE and ID are common names, so they count only directly under HEADER; most other elements
    // are accepted at any depth.
    if (parent == "HEADER" && name == "TYPE") request.type = TextOf(node);
    if (parent == "HEADER" && name == "ID") request.id = TextOf(node);
    if (name == "SVCURRENTCOMPANY") request.company = TextOf(node);
    if (name == "SVFROMDATE" || name == "SVTODATE") {
      // The dashes are removed to match stored voucher dates: 2024-04-01 becomes 20240401. A date
      // that cannot be read leaves the field empty, which opens that end of the range.
      const auto iso = tally::RequestDateAsIso(TextOf(node));
      std::string compact = iso ? *iso : "";
      std::erase(compact, '-');
      (name == "SVFROMDATE" ? request.from : request.to) = compact;
    }
    if (name == "FILTERS") {
      std::string list = TextOf(node);
      for (size_t start = 0; start <= list.size();) {
        // A missing comma gives npos, which min turns into the end of the text. The next start
        // then lies past the end and stops the loop. "A, ,B" yields A and B.
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view filter = TrimSpace(std::string_view(list).substr(start, comma - start));
        if (!filter.empty()) definitions.filter_names.emplace_back(filter);
        start = comma + 1;
      }
    }
    // Groupings and aggregates keep their document order, because the voucher writers compare them
    // by position.
    if (name == "BY") request.group_by.push_back(TextOf(node));
    if (name == "AGGRCOMPUTE") request.aggregates.push_back(TextOf(node));
    if (name == "SYSTEM") {
      std::unique_ptr<xmlChar, XmlFreeDeleter> formula_name(
          xmlGetProp(node, reinterpret_cast<const xmlChar*>("NAME")));
      // A SYSTEM element without a NAME cannot be referred to and is skipped; a repeated name
      // keeps its last formula.
      if (formula_name)
        definitions.formulas[reinterpret_cast<const char*>(formula_name.get())] = TextOf(node);
    }
    Collect(node->children, request, definitions);
  }
}

// "Date : $Date" and "date:$date" are the same line to Tally.
std::string Squeezed(std::string_view text) {
  std::string squeezed;
  for (const char c : text) {
    // Blanks are dropped wherever they stand, not just around the colons. The cast to unsigned
    // char is needed because tolower is undefined for negative values, which bytes above 127 can
    // have.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return squeezed;
}

// Vouchers per day, as Tally's aggregate collection grouped by $Date with a sum of ones answers it:
// only that grouping and that aggregation are understood; anything else is Tally's error for a
// formula it cannot evaluate.
bool WriteVoucherDayCounts(Out& out, const SimCompany& company, const SimRequest& request) {
  const bool understood = request.group_by.size() == 1 && Squeezed(request.group_by[0]) == "date:$date" &&
                          request.aggregates.size() == 1 &&
                          Squeezed(request.aggregates[0]) == "vouchercount:sum:$$number:1";
  if (!understood) {
    out << "<ENVELOPE><LINEERROR>Could not evaluate the collection's grouping</LINEERROR></ENVELOPE>\n";
    return out.Flush();
  }
  std::map<std::string, int64_t> per_day;
  ForEachVoucherIn(company, request, [&](const SimVoucher& v) {
    // Cancelled vouchers count too. Days without vouchers get no entry, and the map returns the
    // days in ascending order.
    ++per_day[v.date];
    return true;
  });
  out << kCollectionOpen;
  for (const auto& [date, count] : per_day) {
    out << "    <OBJECT>" << Element("DATE", date) << Element("VOUCHERCOUNT", std::to_string(count))
        << "</OBJECT>\n";
  }
  out << kCollectionClose;
  return out.Flush();
}

// What $$Number makes of a voucher number, as the connector reads it too: its digits as one number,
// the last nine.
int64_t NumberValue(std::string_view number) {
  int64_t value = 0;
  for (const char c : number) {
    // Taking the remainder at each digit keeps the last nine and prevents overflow: "12345678901"
    // gives 345678901, and "A-0012" gives 12. Text without digits gives 0.
    if (c >= '0' && c <= '9') value = (value * 10 + (c - '0')) % 1000000000;
  }
  return value;
}

// "YYYYMMDD" -> the last day of its month, "YYYYMMDD".
std::string MonthEnd(const std::string& date) {
  const int year = std::stoi(date.substr(0, 4));
  const int month = std::stoi(date.substr(4, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 100 is a leap year only if 400 divides it too. "20240210" therefore gives
  // "20240229", and "20230210" gives "20230228".
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = month == 2 && leap ? 29 : kDays[month - 1];
  return date.substr(0, 6) + (last < 10 ? "0" : "") + std::to_string(last);
}

// Per day or per month: the count and the sums of alteration IDs and number values, exactly as the
// connector asks for them; any other grouping or aggregate is a formula this Tally cannot evaluate.
bool WriteVoucherFingerprints(Out& out, const SimCompany& company, const SimRequest& request,
                              const SimFilter& filter) {
  const bool by_month =
      request.group_by.size() == 1 && Squeezed(request.group_by[0]) == "period:$$monthend:$date";
  const bool by_day = request.group_by.size() == 1 && Squeezed(request.group_by[0]) == "period:$date";
  // The five aggregates must come in exactly this order; spacing and letter case do not matter.
  const bool understood = (by_month || by_day) && request.aggregates.size() == 5 &&
                          Squeezed(request.aggregates[0]) == "vouchercount:sum:$$number:1" &&
                          Squeezed(request.aggregates[1]) == "alteridsum:sum:$alterid" &&
                          Squeezed(request.aggregates[2]) == "numbersum:sum:$$number:$vouchernumber" &&
                          Squeezed(request.aggregates[3]) == "alteridmin:min:$alterid" &&
                          Squeezed(request.aggregates[4]) == "alteridmax:max:$alterid";
  if (!understood) {
    out << "<ENVELOPE><LINEERROR>Could not evaluate the collection's grouping</LINEERROR></ENVELOPE>\n";
    return out.Flush();
  }
  // The lowest value means nothing while the count is 0, so the first voucher has to set it.
  struct Sums {
    int64_t count = 0, alter_ids = 0, numbers = 0, lowest = 0, highest = 0;
  };
  std::map<std::string, Sums> per_period;
  ForEachVoucherIn(
      company, request,
      [&](const SimVoucher& v) {
        // A month is keyed by its last day, so a voucher of 20240415 falls under 20240430.
        // Vouchers with IDs 7 and 9 and numbers "12" and "13" give count 2, ID sum 16, number sum
        // 25, lowest 7 and highest 9.
        Sums& sums = per_period[by_month ? MonthEnd(v.date) : v.date];
        // Must run before the count goes up, or the starting 0 would be taken for the lowest ID.
        sums.lowest = sums.count == 0 ? v.alter_id : std::min(sums.lowest, v.alter_id);
        sums.highest = std::max(sums.highest, v.alter_id);
        ++sums.count;
        sums.alter_ids += v.alter_id;
        sums.numbers += NumberValue(v.number);
        return true;
      },
      filter);
  out << kCollectionOpen;
  for (const auto& [period, sums] : per_period) {
    out << "    <OBJECT>" << Element("PERIOD", period) << Element("VOUCHERCOUNT", std::to_string(sums.count))
        << Element("ALTERIDSUM", std::to_string(sums.alter_ids))
        << Element("NUMBERSUM", std::to_string(sums.numbers))
        << Element("ALTERIDMIN", std::to_string(sums.lowest))
        << Element("ALTERIDMAX", std::to_string(sums.highest)) << "</OBJECT>\n";
  }
  out << kCollectionClose;
  return out.Flush();
}

// Tests the prefix only, so what follows the word is left for the caller to check.
bool StartsWithWord(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && EqualsIgnoreCase(text.substr(0, word.size()), word);
}

// Narrows the filter by one comparison. Terms can only tighten the range, through max for the
// lower end and min for the upper, so applying several in turn means all of them must hold.
Status ApplyTerm(std::string_view term, SimFilter& filter) {
  term = TrimSpace(term);
  if (StartsWithWord(term, "$Name")) {
    // Skips the five characters of "$Name". With blanks removed, the rest must be the comparison
    // with the current company; no other name test is supported.
    std::string rest(term.substr(5));
    std::erase(rest, ' ');
    if (!EqualsIgnoreCase(rest, "=##SVCURRENTCOMPANY")) return Error("unsupported formula term");
    filter.current_company_only = true;
    return Ok();
  }
  if (!StartsWithWord(term, "$AlterID")) return Error("unsupported formula term");
  std::string_view rest = TrimSpace(term.substr(8));
  std::string op;
  // Takes the whole run of operator characters, so "<>" or "==" arrives as one unknown operator
  // and is refused below.
  while (!rest.empty() && (rest.front() == '<' || rest.front() == '>' || rest.front() == '=')) {
    op += rest.front();
    rest.remove_prefix(1);
  }
  const auto value = tally::ParseTallyInt64(TrimSpace(rest));
  if (!value) return Error("unsupported formula value");
  // The lower bound is exclusive and the upper inclusive, hence the shifts by one: ">= 10" sets
  // above to 9, and "< 20" sets up_to to 19.
  if (op == ">")
    filter.above = std::max(filter.above, *value);
  else if (op == ">=")
    filter.above = std::max(filter.above, *value - 1);
  else if (op == "<")
    filter.up_to = std::min(filter.up_to, *value - 1);
  else if (op == "<=")
    filter.up_to = std::min(filter.up_to, *value);
  else if (op == "=") {
    // "= 5" becomes above 4 and up to 5. Two different equalities leave a range that no ID can
    // meet.
    filter.above = std::max(filter.above, *value - 1);
    filter.up_to = std::min(filter.up_to, *value);
  } else {
    return Error("unsupported formula operator");
  }
  return Ok();
}

}  // namespace

// Fails when the text is not XML, when the header has no ID, or when a filter is named without
// being defined. Formulas that no FILTERS element names are ignored, and the formula text itself
// is not checked until ParseSimFilters runs.
Result<SimRequest> ParseSimRequest(std::string_view xml) {
  // The smart pointer frees the document on each way out. The parse options keep libxml2 off the
  // network and stop it printing its own errors.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "request.xml", "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!document) return Error("request is not XML");
  SimRequest request;
  Definitions definitions;
  Collect(xmlDocGetRootElement(document.get()), request, definitions);
  if (request.id.empty()) return Error("request names no report or collection");
  for (const std::string& name : definitions.filter_names) {
    const auto found = definitions.formulas.find(name);
    if (found == definitions.formulas.end()) return Error("filter " + name + " is not defined");
    request.filters.push_back(found->second);
  }
  return request;
}

// All formulas narrow the same filter, so a record has to meet every one. An empty list returns
// the default filter.
Result<SimFilter> ParseSimFilters(const std::vector<std::string>& formulas) {
  SimFilter filter;
  for (const std::string& formula : formulas) {
    std::string_view rest = formula;
    for (;;) {
      // Terms are joined by the word AND, in any letter case.
      size_t cut = std::string_view::npos;
      // Blanks on both sides are part of the match, so "and" inside a longer word does not split a
      // term. Writing the test as i + 5 avoids unsigned wrap-around on short text.
      for (size_t i = 0; i + 5 <= rest.size(); ++i) {
        if (rest[i] == ' ' && EqualsIgnoreCase(rest.substr(i, 5), " AND ")) {
          cut = i;
          break;
        }
      }
      // For the last term cut is npos, and substr then takes everything left. "$AlterID > 10 AND
      // $AlterID <= 20" runs twice and sets above to 10, then up_to to 20.
      if (Status applied = ApplyTerm(rest.substr(0, cut), filter); !applied) {
        return applied.error().Wrap("cannot evaluate " + formula);
      }
      if (cut == std::string_view::npos) break;
      // Steps over the five characters of " AND ".
      rest.remove_prefix(cut + 5);
    }
  }
  return filter;
}

// Writes a given list of vouchers without a request or company, so their stock lines use the unit
// "Nos".
bool WriteVoucherCollection(const std::vector<SimVoucher>& vouchers, const AnswerWriter& write) {
  Out out(write);
  out << kCollectionOpen;
  for (const SimVoucher& v : vouchers) {
    WriteVoucher(out, v, nullptr);
    if (!out.ok()) return false;
  }
  out << kCollectionClose;
  return out.Flush();
}

// Only the id selects the answer; the request's type is not consulted. Version and ListOfCompanies
// come before the filters are parsed, so a bad formula cannot spoil them.
bool WriteAnswer(const SimWorld& world, const SimRequest& request, const AnswerOptions& options,
                 const AnswerWriter& write) {
  Out out(write);
  if (request.id == "Version") {
    out << "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA>"
           "<VERSION>Tally Simulator 1</VERSION></DATA></BODY></ENVELOPE>\n";
    return out.Flush();
  }
  if (request.id == "ListOfCompanies") return WriteCompanies(out, world);
  SimFilter filter;
  // In these two modes formulas are not even parsed: an unsupported one causes no error, and the
  // answer is unfiltered.
  if (!options.legacy && !options.ignore_filters) {
    auto parsed = ParseSimFilters(request.filters);
    if (!parsed) {
      out << "<ENVELOPE><LINEERROR>" << Esc(parsed.error().Text()) << "</LINEERROR></ENVELOPE>\n";
      return out.Flush();
    }
    filter = *parsed;
  }
  if (request.id == "CompanyChangeProbe")
    return WriteCompanyProbe(out, world, request, filter, options.legacy);

  SimCompany empty;
  const SimCompany* company = world.Find(request.company);
  if (company == nullptr) company = &empty;
  if (request.id == "AllGroups") return WriteGroups(out, *company);
  if (request.id == "LedgerExport") return WriteLedgerExport(out, *company, filter);
  if (request.id == "LedgerAlterIDScan") return WriteLedgerScan(out, *company);
  if (request.id == "AllVouchers") {
    out << kCollectionOpen;
    const bool complete = ForEachVoucherIn(
        *company, request,
        [&](const SimVoucher& v) {
          // The company is passed along so that stock lines carry their items' own units.
          WriteVoucher(out, v, company);
          return out.ok();
        },
        filter);
    out << kCollectionClose;
    return complete && out.Flush();
  }
  if (request.id == "VoucherAlterIDScan") return WriteVoucherScan(out, *company, request, filter);
  if (request.id == "VoucherDayCounts") return WriteVoucherDayCounts(out, *company, request);
  if (request.id == "VoucherFingerprints") return WriteVoucherFingerprints(out, *company, request, filter);
  if (request.id == "AllStockItems") return WriteStockItems(out, *company);
  if (request.id == "Stock Summary") return WriteStockSummary(out, *company);
  if (request.id == "Bills Receivable") return WriteBills(out, *company, true);
  if (request.id == "Bills Payable") return WriteBills(out, *company, false);
  if (request.id == "Profit and Loss") return WriteProfitAndLoss(out, *company, request, options);
  // The id comes from the request and is therefore escaped before it is echoed.
  out << "<ENVELOPE><LINEERROR>Could not find Report '" << Esc(request.id) << "'</LINEERROR></ENVELOPE>\n";
  return out.Flush();
}

}  // namespace brenvault::tallysim
