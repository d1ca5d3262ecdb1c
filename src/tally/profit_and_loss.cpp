// Decoding the Profit and Loss report into rows, gross profit and net profit.
#include "tally/decoders.h"
#include "tally/values.h"

namespace brenvault::tally {
namespace {

struct ReportAmounts {
  std::optional<double> main;
  std::optional<double> sub;
};

ReportAmounts DecodeAmounts(const XmlNode& element) {
  const std::string_view main_text = TrimSpace(element.ChildText("BSMAINAMT"));
  std::string_view sub_text = TrimSpace(element.ChildText("PLSUBAMT"));
  // PLSUBAMT wins over BSSUBAMT when both have text. An amount without text stays unset, which
  // callers tell apart from a zero.
  if (sub_text.empty()) sub_text = TrimSpace(element.ChildText("BSSUBAMT"));
  ReportAmounts amounts;
  if (!main_text.empty()) amounts.main = ParseBalance(main_text);
  if (!sub_text.empty()) amounts.sub = ParseBalance(sub_text);
  return amounts;
}

}  // namespace

std::string CleanReportName(std::string_view text) {
  std::string_view name = TrimSpace(text);
  // Removes a single colon, then trims again for a space before it: " Sales : " becomes "Sales :",
  // "Sales " and at last "Sales".
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  return std::string(TrimSpace(name));
}

bool IsIndirectExpensesName(std::string_view text) {
  return EqualsIgnoreCase(CleanReportName(text), "Indirect Expenses");
}

bool ProfitAndLossDecoder::OnStart(const XmlPath& /*ancestors*/, std::string_view name) {
  return name == "DSPACCNAME" || name == "BSNAME" || name == "PLAMT" || name == "BSAMT" ||
         name == "LINEERROR";
}

const char* ProfitAndLossDecoder::ElementErrorContext(std::string_view element) const {
  if (element == "DSPACCNAME") return "failed to parse profit and loss display name";
  if (element == "BSNAME") return "failed to parse profit and loss detail name";
  if (element == "PLAMT" || element == "BSAMT") return "failed to parse profit and loss amount";
  if (element == "LINEERROR") return "failed to parse profit and loss error";
  return nullptr;
}

Status ProfitAndLossDecoder::OnElement(XmlNode&& element, const XmlPath& /*ancestors*/) {
  if (element.name == "DSPACCNAME") {
    pending_line_ = std::string(TrimSpace(element.ChildText("DSPDISPNAME")));
  } else if (element.name == "BSNAME") {
    // The name sits one level deeper here than for a main line, and waits in pending_detail_ for
    // the BSAMT that follows.
    const XmlNode* account = element.Child("DSPACCNAME");
    pending_detail_ = account != nullptr ? std::string(TrimSpace(account->ChildText("DSPDISPNAME"))) : "";
  } else if (element.name == "PLAMT") {
    const ReportAmounts amounts = DecodeAmounts(element);
    const std::string name = CleanReportName(pending_line_);
    // Cleared even when the row is then dropped, so a later amount without a name of its own
    // cannot take this one.
    pending_line_.clear();
    if (name.empty() || (!amounts.main && !amounts.sub)) return Ok();
    // A main amount makes a total row at level 0 and the parent of the detail rows after it. If a
    // sub amount is present as well, it is not used.
    if (amounts.main) {
      report_.rows.push_back(ProfitAndLossRow{name, "", 0, *amounts.main, true, false});
      current_parent_ = name;
      net_ += *amounts.main;
      const bool indirect = IsIndirectExpensesName(name);
      // Gross profit stops growing at the first "Indirect Expenses" line, while net profit takes
      // every main amount. With Sales 1000, Purchases -600, Indirect Expenses -150 and then
      // another line of 50, gross is 400 and net is 300.
      if (!indirect_expenses_reached_ && !indirect) gross_ += *amounts.main;
      if (indirect) indirect_expenses_reached_ = true;
    } else {
      report_.rows.push_back(ProfitAndLossRow{name, current_parent_, 1, *amounts.sub, false, true});
    }
  } else if (element.name == "BSAMT") {
    const ReportAmounts amounts = DecodeAmounts(element);
    const std::string name = CleanReportName(pending_detail_);
    pending_detail_.clear();
    if (name.empty() || (!amounts.main && !amounts.sub)) return Ok();
    // Detail amounts go into the rows only; adding them to the sums would count them twice beside
    // their total.
    report_.rows.push_back(
        ProfitAndLossRow{name, current_parent_, 1, amounts.main ? *amounts.main : *amounts.sub, false, true});
  } else {  // LINEERROR
    return Error("tally profit and loss export failed: " + std::string(TrimSpace(element.text)));
  }
  return Ok();
}

ProfitAndLossReport ProfitAndLossDecoder::Finish() {
  // The sums are copied in only now, so the report is complete only after Finish. Its from and to
  // dates are not set by this decoder.
  report_.gross_profit = gross_;
  report_.net_profit = net_;
  return std::move(report_);
}

}  // namespace brenvault::tally
