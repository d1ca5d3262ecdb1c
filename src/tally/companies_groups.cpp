// Decoding the company list and the account groups.
#include "tally/decoders.h"
#include "tally/values.h"

namespace brenvault::tally {
namespace {

// The NAME attribute when it has text, else the NAME child; both trimmed.
std::string NameOf(const XmlNode& element) {
  // The attribute is trimmed before the test, so a NAME attribute holding only spaces falls
  // through to the NAME child.
  const std::string_view attribute = TrimSpace(element.Attribute("NAME"));
  return std::string(attribute.empty() ? TrimSpace(element.ChildText("NAME")) : attribute);
}

}  // namespace

// An empty result stands for "top level". " primary " is trimmed, matches without regard to case
// and gives "", while "Sales Accounts" comes back as it is.
std::string NormalizeGroupParent(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  return EqualsIgnoreCase(trimmed, "Primary") ? std::string() : std::string(trimmed);
}

std::string DeriveGroupCategory(std::string_view is_revenue, std::string_view is_deemed_positive) {
  const bool revenue = IsYes(is_revenue);
  const bool positive = IsYes(is_deemed_positive);
  // The same deemed-positive flag means different things on each side: revenue "Yes" with positive
  // "Yes" gives "expense", revenue "No" with positive "Yes" gives "asset".
  if (revenue) return positive ? "expense" : "income";
  return positive ? "asset" : "liability";
}

bool CompaniesDecoder::OnStart(const XmlPath& ancestors, std::string_view name) {
  return name == "COMPANY" && IsCollectionPlace(ancestors);
}

bool CompaniesDecoder::KeepsInner(std::string_view name) const {
  return NameIsOneOf(name, {"ISAGGREGATE", "NAME"});
}

Status CompaniesDecoder::OnElement(XmlNode&& element, const XmlPath& /*ancestors*/) {
  std::string name = NameOf(element);
  // A company without a name is skipped and the parse goes on.
  if (name.empty()) return Ok();
  companies_.push_back(Company{std::move(name), "", "", IsExactlyYes(element.ChildText("ISAGGREGATE"))});
  return Ok();
}

bool CompanyChangeProbeDecoder::OnStart(const XmlPath& ancestors, std::string_view name) {
  return name == "COMPANY" && IsCollectionPlace(ancestors);
}

bool CompanyChangeProbeDecoder::KeepsInner(std::string_view name) const {
  return NameIsOneOf(name, {"ALTMSTID", "ALTVCHID", "BOOKSFROM", "NAME"});
}

// Rows keep their raw texts, nameless ones included. Numbers are read only in
// SelectCompanyChangeProbe, so an unreadable ID of one company does not fail the probe of another.
Status CompanyChangeProbeDecoder::OnElement(XmlNode&& element, const XmlPath& /*ancestors*/) {
  // The values are matched to the fields by position and all are strings, so swapping two of them
  // would still compile.
  rows_.push_back(CompanyChangeProbeRow{NameOf(element), Trimmed(element.ChildText("ALTVCHID")),
                                        Trimmed(element.ChildText("ALTMSTID")),
                                        Trimmed(element.ChildText("BOOKSFROM"))});
  return Ok();
}

namespace {

// A counter that does not read is a probe this Tally cannot serve: the whole read stands in for it.
Result<int64_t> ProbeAlterID(std::string_view text, const char* what) {
  const auto value = ParseTallyInt64(text);
  if (!value) return Error(std::string("unreadable ") + what + " " + Quote(text), ErrorCode::kRefused);
  if (*value < 0) return Error(std::string("negative ") + what + " " + Quote(text), ErrorCode::kRefused);
  return *value;
}

}  // namespace

Result<CompanyChangeProbe> SelectCompanyChangeProbe(const std::vector<CompanyChangeProbeRow>& rows,
                                                    std::string_view company) {
  const std::string_view wanted = TrimSpace(company);
  const CompanyChangeProbeRow* found = nullptr;
  for (const CompanyChangeProbeRow& row : rows) {
    if (row.name == wanted) found = &row;
  }
  // The request names the company: a Tally that has it loaded lists it, whatever else it knows.
  if (found == nullptr) {
    return Error("the company \"" + std::string(wanted) +
                     "\" is not open in Tally (Tally's answer does not list it among its open companies)",
                 ErrorCode::kUnavailable);
  }
  // An older Tally knows neither counter: it cannot serve the probe at all.
  if (found->alt_vch_id.empty() && found->alt_mst_id.empty()) {
    return Error("Tally reports neither ALTVCHID nor ALTMSTID for the company (an older Tally)",
                 ErrorCode::kRefused);
  }
  // A company without vouchers has given no voucher an alteration ID yet: Tally leaves ALTVCHID out.
  auto vouchers =
      found->alt_vch_id.empty() ? Result<int64_t>(int64_t{0}) : ProbeAlterID(found->alt_vch_id, "ALTVCHID");
  if (!vouchers) return vouchers.error();
  auto masters = ProbeAlterID(found->alt_mst_id, "ALTMSTID");
  if (!masters) return masters.error();
  return CompanyChangeProbe{*vouchers, *masters, ParseTallyDate(found->books_from)};
}

bool GroupsDecoder::KeepsInner(std::string_view name) const {
  return NameIsOneOf(name, {"ISDEEMEDPOSITIVE", "ISREVENUE", "NAME", "PARENT"});
}

bool GroupsDecoder::OnStart(const XmlPath& ancestors, std::string_view name) {
  return name == "GROUP" && (IsCollectionPlace(ancestors) || ancestors.size() == 1);
}

Status GroupsDecoder::OnElement(XmlNode&& element, const XmlPath& ancestors) {
  const bool in_collection = ancestors.size() != 1;
  // Noted before the name check, so even a nameless group in a collection makes Finish choose the
  // collection's list.
  collection_seen_ = collection_seen_ || in_collection;
  std::string name = NameOf(element);
  if (name.empty()) return Ok();
  std::string parent = NormalizeGroupParent(element.Attribute("PARENT"));
  // A PARENT attribute of "Primary" has become empty by now, so the child is consulted too, and
  // the group is primary only if both come out empty.
  if (parent.empty()) parent = NormalizeGroupParent(element.ChildText("PARENT"));
  // `parent` is copied, not moved, because parent.empty() is evaluated after it in the same
  // braces.
  Group group{std::move(name), parent, parent.empty(),
              DeriveGroupCategory(element.ChildText("ISREVENUE"), element.ChildText("ISDEEMEDPOSITIVE"))};
  (in_collection ? in_collection_ : under_root_).push_back(std::move(group));
  return Ok();
}

std::vector<Group> GroupsDecoder::Finish() {
  // The two lists are never merged: groups directly under the root count only when no collection
  // held a group.
  return collection_seen_ ? std::move(in_collection_) : std::move(under_root_);
}

}  // namespace brenvault::tally
