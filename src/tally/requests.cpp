/*
 * Turns a company name, dates and filters into the XML text of Tally export requests. Nearly every
 * builder fills an Envelope with the parts that vary and hands it to Render, which lays them out
 * in one fixed order. Requests that define their own collection or report carry it as TDL under
 * the same name as the envelope's ID; requests for built-in reports carry none. Render inserts
 * what it gets verbatim, so the company is escaped while the envelope is filled. Builders that
 * take dates check them first and return the error before an envelope is made. Nothing is kept
 * between calls.
 */
#include "tally/requests.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "tally/values.h"

namespace brenvault::tally {
namespace {

// The parts that differ between requests. Builders fill it by position, so a member added or moved
// here must be matched in each braced initializer below.
struct Envelope {
  const char* type;  // "Collection" or "Data"
  std::string id;
  // Unset leaves the SVCURRENTCOMPANY element out, while an empty string still writes it with
  // nothing inside. BuildGetCompaniesRequest depends on this difference.
  std::optional<std::string> company;  // escaped already
  // First and last day, already in the form RequestDates gives, such as "01-Apr-2024".
  std::optional<std::pair<std::string, std::string>> dates;
  std::vector<const char*> switches;  // set to "Yes"
  std::string tdl;                    // the TDLMESSAGE content, empty for built-in reports
};

// Escapes nothing: markup in the TDL must reach the output as markup, so any text needing escapes
// has to be escaped by the caller.
std::string Render(const Envelope& e) {
  std::string text = "<ENVELOPE>\n<HEADER>\n<VERSION>1</VERSION>\n<TALLYREQUEST>Export</TALLYREQUEST>\n";
  text += std::string("<TYPE>") + e.type + "</TYPE>\n<ID>" + e.id + "</ID>\n</HEADER>\n";
  text += "<BODY>\n<DESC>\n<STATICVARIABLES>\n<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n";
  if (e.company) text += "<SVCURRENTCOMPANY>" + *e.company + "</SVCURRENTCOMPANY>\n";
  if (e.dates) {
    text += "<SVFROMDATE TYPE=\"Date\">" + e.dates->first + "</SVFROMDATE>\n";
    text += "<SVTODATE TYPE=\"Date\">" + e.dates->second + "</SVTODATE>\n";
  }
  // Each name becomes an element of its own among the static variables, holding "Yes".
  for (const char* name : e.switches) text += std::string("<") + name + ">Yes</" + name + ">\n";
  text += "</STATICVARIABLES>\n";
  // The closing tag follows the TDL directly, so the TDL text brings its own final newline.
  if (!e.tdl.empty()) text += "<TDL>\n<TDLMESSAGE>\n" + e.tdl + "</TDLMESSAGE>\n</TDL>\n";
  text += "</DESC>\n</BODY>\n</ENVELOPE>";
  return text;
}

// A named formula a collection's FILTERS line refers to.
struct NamedFilter {
  const char* name;
  std::string formula;  // TDL, unescaped
};

// The formula is escaped because its comparison signs would otherwise be read as markup: "$AlterID
// <= 20" is written as "$AlterID &lt;= 20". The name is one of this code's literals and goes in as
// it is.
std::string FilterDefinition(const NamedFilter& filter) {
  return std::string("<SYSTEM TYPE=\"Formulae\" NAME=\"") + filter.name + "\">" + EscapeXml(filter.formula) +
         "</SYSTEM>\n";
}

// Defines one collection and, with a filter, the formula beside it. The collection only names the
// formula and the definition follows as a sibling element, so both must use the same name; taking
// both from one NamedFilter ensures that.
std::string Collection(std::string_view name, std::string_view type, std::string_view fetch,
                       const std::optional<NamedFilter>& filter = std::nullopt) {
  std::string text = std::string("<COLLECTION NAME=\"") + std::string(name) + "\">\n<TYPE>" +
                     std::string(type) + "</TYPE>\n<FETCH>" + std::string(fetch) + "</FETCH>\n";
  if (filter) text += std::string("<FILTERS>") + filter->name + "</FILTERS>\n";
  text += "</COLLECTION>\n";
  if (filter) text += FilterDefinition(*filter);
  return text;
}

// Uses `id` twice, as the header's ID and as the name of the collection defined in the TDL, so
// that the request asks for the very collection it brings along. The company is passed in raw and
// escaped here; escaping it beforehand would double the escapes.
Envelope CollectionEnvelope(const std::string& id, std::string_view company, std::string_view type,
                            std::string_view fetch, const std::optional<NamedFilter>& filter = std::nullopt) {
  Envelope e{"Collection", id, EscapeXml(company), std::nullopt, {}, ""};
  e.tdl = Collection(id, type, fetch, filter);
  return e;
}

constexpr char kAlterIDFilterName[] = "BrenvaultAlterIDWindow";

// Without a filter the result is empty, and the callers then leave out both the FILTERS line and
// the formula. A filter with the default `above` of 0 and no upper bound still yields "$AlterID >
// 0".
std::optional<NamedFilter> AlterIDNamedFilter(const std::optional<AlterIDFilter>& filter) {
  if (!filter) return std::nullopt;
  return NamedFilter{kAlterIDFilterName, AlterIDFormula(*filter)};
}

// Starts and ends with a newline because it is placed between the FETCH tags unchanged. Fields of
// a nested list are named with the list's prefix, next to the list itself.
constexpr std::string_view kVoucherFetch =
    "\nGUID, VOUCHERNUMBER, VOUCHERTYPENAME, DATE, PARTYLEDGERNAME, AMOUNT, NARRATION,\n"
    "ALTERID, MASTERID, REFERENCE, REFERENCEDATE, ISCANCELLED, BASICBUYERNAME, BASICSHIPPEDTONAME,\n"
    "ALLLEDGERENTRIES.LIST, ALLLEDGERENTRIES.LIST.LEDGERNAME, ALLLEDGERENTRIES.LIST.AMOUNT,\n"
    "LEDGERENTRIES.LIST, LEDGERENTRIES.LIST.LEDGERNAME, LEDGERENTRIES.LIST.AMOUNT,\n"
    "ALLINVENTORYENTRIES.LIST, ALLINVENTORYENTRIES.LIST.STOCKITEMNAME, ALLINVENTORYENTRIES.LIST.ACTUALQTY,\n"
    "ALLINVENTORYENTRIES.LIST.BILLEDQTY, ALLINVENTORYENTRIES.LIST.RATE, ALLINVENTORYENTRIES.LIST.AMOUNT,\n"
    "INVENTORYENTRIES.LIST, INVENTORYENTRIES.LIST.STOCKITEMNAME, INVENTORYENTRIES.LIST.ACTUALQTY,\n"
    "INVENTORYENTRIES.LIST.BILLEDQTY, INVENTORYENTRIES.LIST.RATE, INVENTORYENTRIES.LIST.AMOUNT\n";

// One exported ledger value: the TDL field's name, the formula that fills it, and the element that
// carries it in the answer. The last two can differ: $LedgerPhone arrives as PHONE.
struct LedgerField {
  const char* name;
  const char* set;
  const char* tag;
};
// LedgerExportTdl walks this table twice, once to list the fields on the line and once to define
// them, so one new row here is enough to export another value. The row order is the order of the
// fields on the line.
constexpr LedgerField kLedgerFields[] = {
    {"FldGUID", "$GUID", "GUID"},
    {"FldAlterID", "$AlterID", "ALTERID"},
    {"FldName", "$Name", "NAME"},
    {"FldParent", "$Parent", "PARENT"},
    {"FldOpenBal", "$OpeningBalance", "OPENINGBALANCE"},
    {"FldCloseBal", "$ClosingBalance", "CLOSINGBALANCE"},
    {"FldAddress", "$Address", "ADDRESS"},
    {"FldPhone", "$LedgerPhone", "PHONE"},
    {"FldEmail", "$Email", "EMAIL"},
    {"FldGSTIN", "$PartyGSTIN", "GSTIN"},
    {"FldCreditLimit", "$CreditLimit", "CREDITLIMIT"},
    {"FldODLimit", "$ODLimit", "ODLIMIT"},
    {"FldBillCreditPeriod", "$BillCreditPeriod", "BILLCREDITPERIOD"},
};

// Builds a custom report as a chain linked by name: report, form, part, line, fields. The part
// repeats its line over LedgerCollection, so each ledger gives one LEDGER element holding the
// tagged fields. Renaming a link means changing it both where it is defined and where it is
// referred to.
std::string LedgerExportTdl(const std::optional<NamedFilter>& filter) {
  std::string tdl = "<REPORT NAME=\"LedgerExport\">\n<FORMS>LedgerForm</FORMS>\n</REPORT>\n\n";
  tdl += "<FORM NAME=\"LedgerForm\">\n<PARTS>LedgerPart</PARTS>\n</FORM>\n\n";
  tdl +=
      "<PART NAME=\"LedgerPart\">\n<LINES>LedgerLine</LINES>\n<REPEAT>LedgerLine : "
      "LedgerCollection</REPEAT>\n"
      "<SCROLLED>Vertical</SCROLLED>\n</PART>\n\n";
  tdl += "<LINE NAME=\"LedgerLine\">\n";
  for (const LedgerField& field : kLedgerFields) tdl += std::string("<FIELDS>") + field.name + "</FIELDS>\n";
  tdl += "<XMLTAG>LEDGER</XMLTAG>\n</LINE>\n\n";
  for (const LedgerField& field : kLedgerFields) {
    tdl += std::string("<FIELD NAME=\"") + field.name + "\">\n<SET>" + field.set + "</SET>\n<XMLTAG>" +
           field.tag + "</XMLTAG>\n</FIELD>\n\n";
  }
  tdl += "<COLLECTION NAME=\"LedgerCollection\">\n<TYPE>Ledger</TYPE>\n";
  // The filter sits on the collection, so the line is repeated only for ledgers that pass it.
  if (filter) tdl += std::string("<FILTERS>") + filter->name + "</FILTERS>\n";
  tdl += "</COLLECTION>\n";
  if (filter) tdl += FilterDefinition(*filter);
  return tdl;
}

// Brings both dates into the form Tally's static variables take: "20240401" becomes "01-Apr-2024".
// The from date is checked first, so when both are bad the error names that one. `what` only words
// the error, as in "invalid voucher from date".
Result<std::pair<std::string, std::string>> RequestDates(std::string_view from_date, std::string_view to_date,
                                                         std::string_view what) {
  auto from = FormatTallyRequestDate(from_date);
  if (!from) return DateError("invalid " + std::string(what) + " from date", from_date, from.error());
  auto to = FormatTallyRequestDate(to_date);
  if (!to) return DateError("invalid " + std::string(what) + " to date", to_date, to.error());
  return std::pair{*from, *to};
}

}  // namespace

// The lower bound is exclusive and the upper inclusive, so windows laid end to end neither overlap
// nor leave a gap: above 10 up to 20, then above 20 up to 30, puts ID 20 in the first alone. The
// text is unescaped TDL; FilterDefinition escapes it.
std::string AlterIDFormula(const AlterIDFilter& filter) {
  std::string formula = "$AlterID > " + std::to_string(filter.above);
  if (filter.up_to) formula += " AND $AlterID <= " + std::to_string(*filter.up_to);
  return formula;
}

Error DateError(std::string_view what, std::string_view given, const Error& cause) {
  return cause.Wrap(std::string(what) + " " + Quote(given));
}

// Written out by hand, since this request has only a header and Render would add a body.
std::string BuildVersionRequest() {
  return "<ENVELOPE>\n  <HEADER>\n    <VERSION>1</VERSION>\n    <TALLYREQUEST>Export</TALLYREQUEST>\n"
         "    <TYPE>Data</TYPE>\n    <ID>Version</ID>\n  </HEADER>\n</ENVELOPE>";
}

std::string BuildGetCompaniesRequest(std::string_view company) {
  Envelope e = CollectionEnvelope("ListOfCompanies", "", "Company", "NAME,ISAGGREGATE");
  const std::string_view trimmed = TrimSpace(company);
  // CollectionEnvelope has set an escaped empty string, which would still write an empty company
  // element. This puts the trimmed name in its place, or unsets it when nothing is left.
  e.company = trimmed.empty() ? std::nullopt : std::optional(EscapeXml(trimmed));
  return Render(e);
}

std::string BuildGetGroupsRequest(std::string_view company) {
  return Render(
      CollectionEnvelope("AllGroups", company, "Group", "NAME, PARENT, ISREVENUE, ISDEEMEDPOSITIVE"));
}

// "LedgerExport" must stay equal to the report name in LedgerExportTdl, as the ID is what selects
// that report.
std::string BuildLedgerExportRequest(std::string_view company, const std::optional<AlterIDFilter>& filter) {
  return Render(Envelope{"Data",
                         "LedgerExport",
                         EscapeXml(company),
                         std::nullopt,
                         {},
                         LedgerExportTdl(AlterIDNamedFilter(filter))});
}

// The formula compares each company's name with the SVCURRENTCOMPANY variable, which this same
// request sets, so the company's name need not be written into the formula.
std::string BuildCompanyChangeProbeRequest(std::string_view company) {
  // Without the filter Tally would list every open company; the probe is one company's.
  return Render(CollectionEnvelope("CompanyChangeProbe", company, "Company",
                                   "NAME, ALTVCHID, ALTMSTID, BOOKSFROM",
                                   NamedFilter{"BrenvaultProbedCompany", "$Name = ##SVCURRENTCOMPANY"}));
}

std::string BuildLedgerAlterIDScanRequest(std::string_view company) {
  return Render(CollectionEnvelope("LedgerAlterIDScan", company, "Ledger", "GUID, ALTERID, NAME"));
}

// The two limits travel separately: the dates as static variables, the alteration ID window as a
// filter on the collection.
Result<std::string> BuildGetVouchersRequest(std::string_view company, std::string_view from_date,
                                            std::string_view to_date,
                                            const std::optional<AlterIDFilter>& filter) {
  auto dates = RequestDates(from_date, to_date, "voucher");
  if (!dates) return dates.error();
  Envelope e =
      CollectionEnvelope("AllVouchers", company, "Voucher", kVoucherFetch, AlterIDNamedFilter(filter));
  e.dates = *dates;
  return Render(e);
}

// Takes the same limits as BuildGetVouchersRequest but fetches only identifying fields, without
// amounts or entry lists, which keeps the answer small.
Result<std::string> BuildVoucherAlterIDScanRequest(std::string_view company, std::string_view from_date,
                                                   std::string_view to_date,
                                                   const std::optional<AlterIDFilter>& filter) {
  auto dates = RequestDates(from_date, to_date, "voucher ALTERID scan");
  if (!dates) return dates.error();
  Envelope e =
      CollectionEnvelope("VoucherAlterIDScan", company, "Voucher",
                         "GUID, ALTERID, MASTERID, DATE, VOUCHERNUMBER, VOUCHERTYPENAME, ISCANCELLED",
                         AlterIDNamedFilter(filter));
  e.dates = *dates;
  return Render(e);
}

Result<std::string> BuildVoucherDayCountsRequest(std::string_view company, std::string_view from_date,
                                                 std::string_view to_date) {
  auto dates = RequestDates(from_date, to_date, "voucher day count");
  if (!dates) return dates.error();
  // Filled by hand because the TDL holds two collections: a plain one of the vouchers and the
  // aggregate that reads it as its source. The ID has to name the aggregate, or the answer would
  // be the vouchers themselves.
  Envelope e{"Collection", "VoucherDayCounts", EscapeXml(company), *dates, {}, ""};
  // An aggregate collection over the period's vouchers: summing the number one per voucher counts them.
  e.tdl =
      "<COLLECTION NAME=\"BrenvaultVouchersOfPeriod\" ISMODIFY=\"No\">\n<TYPE>Voucher</TYPE>\n"
      "</COLLECTION>\n"
      "<COLLECTION NAME=\"VoucherDayCounts\" ISMODIFY=\"No\">\n"
      "<SOURCECOLLECTION>BrenvaultVouchersOfPeriod</SOURCECOLLECTION>\n<BY>Date : $Date</BY>\n"
      "<AGGRCOMPUTE>VoucherCount : Sum : $$Number:1</AGGRCOMPUTE>\n<FETCH>Date, VoucherCount</FETCH>\n"
      "</COLLECTION>\n";
  return Render(e);
}

Result<std::string> BuildVoucherFingerprintsRequest(std::string_view company, std::string_view from_date,
                                                    std::string_view to_date, FingerprintGrain grain,
                                                    const std::optional<AlterIDFilter>& filter) {
  auto dates = RequestDates(from_date, to_date, "voucher fingerprint");
  if (!dates) return dates.error();
  Envelope e{"Collection", "VoucherFingerprints", EscapeXml(company), *dates, {}, ""};
  // The day counts' aggregate with two sums beside the count: of the alteration IDs (an alteration, a
  // deletion or an insertion moves it) and of the voucher numbers' values (a renumbering moves it,
  // and renumbering gives no voucher a new alteration ID).
  // A range of alteration IDs narrows a busy day down to the part that changed.
  const std::optional<NamedFilter> range = AlterIDNamedFilter(filter);
  // The range filters the source collection, so the count, sums, minimum and maximum all cover the
  // same vouchers. The grain changes only the grouping key: the date itself, or its month's end.
  // For example, IDs 11 and 12 sum to 23; if the first voucher is altered and gets ID 15, the sum
  // becomes 27 and the maximum 15 while the count stays 2. Each computed name must appear again in
  // FETCH.
  e.tdl =
      std::string("<COLLECTION NAME=\"BrenvaultVouchersOfPeriod\" ISMODIFY=\"No\">\n<TYPE>Voucher</TYPE>\n") +
      (range ? std::string("<FILTERS>") + range->name + "</FILTERS>\n" : std::string()) + "</COLLECTION>\n" +
      (range ? FilterDefinition(*range) : std::string()) +
      "<COLLECTION NAME=\"VoucherFingerprints\" ISMODIFY=\"No\">\n"
      "<SOURCECOLLECTION>BrenvaultVouchersOfPeriod</SOURCECOLLECTION>\n<BY>Period : " +
      (grain == FingerprintGrain::kMonth ? "$$MonthEnd:$Date" : "$Date") +
      "</BY>\n"
      "<AGGRCOMPUTE>VoucherCount : Sum : $$Number:1</AGGRCOMPUTE>\n"
      "<AGGRCOMPUTE>AlterIDSum : Sum : $AlterID</AGGRCOMPUTE>\n"
      "<AGGRCOMPUTE>NumberSum : Sum : $$Number:$VoucherNumber</AGGRCOMPUTE>\n"
      "<AGGRCOMPUTE>AlterIDMin : Min : $AlterID</AGGRCOMPUTE>\n"
      "<AGGRCOMPUTE>AlterIDMax : Max : $AlterID</AGGRCOMPUTE>\n"
      "<FETCH>Period, VoucherCount, AlterIDSum, NumberSum, AlterIDMin, AlterIDMax</FETCH>\n"
      "</COLLECTION>\n";
  return Render(e);
}

std::string BuildStockItemsRequest(std::string_view company) {
  return Render(CollectionEnvelope(
      "AllStockItems", company, "Stock Item",
      "GUID, NAME, CATEGORY, BASEUNITS, CLOSINGBALANCE, CLOSINGVALUE, REORDERBASE, REORDERLEVEL"));
}

// A built-in report is chosen by its name in the ID, so the TDL stays empty and Render omits that
// block. The switches set how the report is laid out.
std::string BuildStockSummaryRequest(std::string_view company) {
  return Render(Envelope{"Data",
                         "Stock Summary",
                         EscapeXml(company),
                         std::nullopt,
                         {"EXPLODEFLAG", "EXPLODEALLLEVELS", "SHOWALLITEMS", "SHOWQUANTITIES", "SHOWRATES",
                          "SHOWVALUES", "SHOWCLOSINGBALANCE"},
                         ""});
}

std::string BuildOutstandingRequest(std::string_view company, std::string_view report_name) {
  return Render(Envelope{"Data", std::string(report_name), EscapeXml(company), std::nullopt, {}, ""});
}

// Combines the two optional parts of the envelope, dates and switches, on a built-in report.
Result<std::string> BuildProfitAndLossRequest(std::string_view company, std::string_view from_date,
                                              std::string_view to_date) {
  auto dates = RequestDates(from_date, to_date, "profit and loss");
  if (!dates) return dates.error();
  return Render(Envelope{
      "Data", "Profit and Loss", EscapeXml(company), *dates, {"EXPLODEFLAG", "EXPLODEALLLEVELS"}, ""});
}

}  // namespace brenvault::tally
