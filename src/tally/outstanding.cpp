// Decoding the Bills Receivable and Bills Payable reports: a flat element sequence cut into bills.
#include "tally/decoders.h"
#include "tally/values.h"

namespace brenvault::tally {

bool OutstandingDecoder::OnStart(const XmlPath& /*ancestors*/, std::string_view name) {
  if (name == "BILLFIXED") {
    // A new BILLFIXED is what ends the previous bill, because due date and amount are also
    // accepted after its BILLFIXED has closed.
    Flush();
    current_ = OutstandingBill{};
    in_bill_fixed_ = true;
    return false;
  }
  // Outside BILLFIXED these names are ignored, so they cannot overwrite the current bill.
  if (name == "BILLDATE" || name == "BILLREF" || name == "BILLPARTY") return in_bill_fixed_;
  return name == "BILLDUE" || name == "BILLCL" || name == "BILLOVERDUE";
}

void OutstandingDecoder::OnEnd(std::string_view name) {
  if (name == "BILLFIXED") in_bill_fixed_ = false;
}

Status OutstandingDecoder::OnElement(XmlNode&& element, const XmlPath& /*ancestors*/) {
  const std::string_view text = TrimSpace(element.text);
  if (element.name == "BILLDATE") {
    current_.bill_date = ParseTallyDate(text);
  } else if (element.name == "BILLREF") {
    current_.bill_number = std::string(text);
  } else if (element.name == "BILLPARTY") {
    current_.party_name = std::string(text);
  } else if (element.name == "BILLDUE") {
    current_.due_date = ParseTallyDate(text);
  } else if (element.name == "BILLCL") {
    current_.amount = ParseBalance(element.text);
  }
  return Ok();
}

void OutstandingDecoder::Flush() {
  if (TrimSpace(current_.party_name).empty()) return;
  // A party name alone is not a bill, but one more value is enough: a bill with a number and an
  // amount of 0 is kept.
  if (current_.bill_number.empty() && current_.bill_date.empty() && current_.due_date.empty() &&
      current_.amount == 0) {
    return;
  }
  OutstandingBill bill = current_;
  bill.bill_type = bill_type_;
  bills_.push_back(std::move(bill));
}

std::vector<OutstandingBill> OutstandingDecoder::Finish() {
  // No further BILLFIXED follows the last bill, so it would be lost without this call.
  Flush();
  current_ = OutstandingBill{};
  return std::move(bills_);
}

}  // namespace brenvault::tally
