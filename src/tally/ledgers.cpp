// Decoding the ledger export and the ledger change probe.
#include "tally/decoders.h"
#include "tally/values.h"

namespace brenvault::tally {
namespace {

// Shared by the ledger export and the change probe, so both accept LEDGER elements in the same
// places.
bool IsLedgerPlace(const XmlPath& ancestors, std::string_view name) {
  return name == "LEDGER" && (IsCollectionPlace(ancestors) || ancestors.size() == 1);
}

std::optional<double> CreditLimitFor(const std::string& parent, const XmlNode& element) {
  if (parent == "Bank OD A/c" || parent == "Bank OCC A/c") {
    // An overdraft account prefers ODLIMIT and falls back to CREDITLIMIT when the first yields no
    // value.
    if (auto od_limit = PositiveBalance(element.ChildText("ODLIMIT"))) return od_limit;
    return PositiveBalance(element.ChildText("CREDITLIMIT"));
  }
  if (parent == "Sundry Debtors" || parent == "Sundry Creditors") {
    return PositiveBalance(element.ChildText("CREDITLIMIT"));
  }
  // For a ledger under another parent the limit stays unset, even if the element carries a
  // CREDITLIMIT.
  return std::nullopt;
}

}  // namespace

bool LedgersDecoder::OnStart(const XmlPath& ancestors, std::string_view name) {
  return IsLedgerPlace(ancestors, name);
}

// Every element a ledger's decoding reads.
bool LedgersDecoder::KeepsInner(std::string_view name) const {
  // A child that OnElement or CreditLimitFor starts to read must be added here as well.
  return NameIsOneOf(
      name, {"ADDRESS", "ALTERID", "BILLCREDITPERIOD", "CLOSINGBALANCE", "CREDITLIMIT", "EMAIL", "GSTIN",
             "GUID", "NAME", "ODLIMIT", "OPENINGBALANCE", "PARENT", "PHONE"});
}

Status LedgersDecoder::OnElement(XmlNode&& element, const XmlPath& ancestors) {
  const bool in_collection = ancestors.size() != 1;
  collection_seen_ = collection_seen_ || in_collection;
  Ledger ledger;
  ledger.name = Trimmed(element.ChildText("NAME"));
  ledger.tally_guid = Trimmed(element.ChildText("GUID"));
  if (ledger.tally_guid.empty()) {
    if (logger_ != nullptr)
      logger_->Warn("Ledger has no GUID, using Name as fallback", {{"name", ledger.name}});
    // LedgerScanDecoder falls back to the name in the same way, so both give a ledger without a
    // GUID the same identity. A ledger with neither is still kept here, but skipped there.
    ledger.tally_guid = ledger.name;
  }
  ledger.alter_id = ParseTallyInt64OrZero(element.ChildText("ALTERID"));
  ledger.parent = Trimmed(element.ChildText("PARENT"));
  ledger.opening_balance = ParseBalance(element.ChildText("OPENINGBALANCE"));
  ledger.closing_balance = ParseBalance(element.ChildText("CLOSINGBALANCE"));
  ledger.address = Trimmed(element.ChildText("ADDRESS"));
  ledger.phone = Trimmed(element.ChildText("PHONE"));
  ledger.email = Trimmed(element.ChildText("EMAIL"));
  ledger.gstin = Trimmed(element.ChildText("GSTIN"));
  // Needs ledger.parent, which must therefore be set before this line.
  ledger.credit_limit = CreditLimitFor(ledger.parent, element);
  ledger.credit_days = ParseCreditDays(element.ChildText("BILLCREDITPERIOD"));
  (in_collection ? in_collection_ : under_root_).push_back(std::move(ledger));
  return Ok();
}

std::vector<Ledger> LedgersDecoder::Finish() {
  // Ledgers found directly under the root are returned only if no collection held one.
  return collection_seen_ ? std::move(in_collection_) : std::move(under_root_);
}

bool LedgerScanDecoder::KeepsInner(std::string_view name) const {
  return NameIsOneOf(name, {"ALTERID", "GUID", "NAME"});
}

bool LedgerScanDecoder::OnStart(const XmlPath& ancestors, std::string_view name) {
  return IsLedgerPlace(ancestors, name);
}

Status LedgerScanDecoder::OnElement(XmlNode&& element, const XmlPath& ancestors) {
  Tally& tally = ancestors.size() == 1 ? under_root_ : in_collection_;
  // Counted before anything can be skipped, since Finish chooses between the two places by
  // elements seen, not by rows kept.
  ++tally.elements;
  const std::string name = Trimmed(element.ChildText("NAME"));
  std::string id = Trimmed(element.ChildText("GUID"));
  if (id.empty()) id = name;
  // With neither GUID nor name there is nothing to identify the ledger by; it is not counted as
  // unreadable.
  if (id.empty()) return Ok();
  const auto alter_id = ParseTallyInt64(element.ChildText("ALTERID"));
  if (!alter_id) {
    ++tally.unreadable;
    return Ok();
  }
  tally.rows.push_back(LedgerAlterIDProbe{std::move(id), *alter_id, name});
  return Ok();
}

LedgerScan LedgerScanDecoder::Finish() {
  Tally& chosen = in_collection_.elements > 0 ? in_collection_ : under_root_;
  if (chosen.elements == 0) return LedgerScan{{}, false};
  // Some unreadable IDs are tolerated as long as one row was read: two rows and one unreadable ID
  // is available, no rows and three unreadable IDs is not. If every element was skipped for lack
  // of an identity, the scan is available but empty.
  const bool available = !chosen.rows.empty() || chosen.unreadable == 0;
  return LedgerScan{std::move(chosen.rows), available};
}

}  // namespace brenvault::tally
