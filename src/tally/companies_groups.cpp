// Decoding the company list and the account groups.
#include "tally/decoders.h"
#include "tally/values.h"

namespace brenvault::tally {
namespace {

// The NAME attribute when it has text, else the NAME child; both trimmed.
std::string NameOf(const XmlNode& element) {
  const std::string_view attribute = TrimSpace(element.Attribute("NAME"));
  return std::string(attribute.empty() ? TrimSpace(element.ChildText("NAME")) : attribute);
}

}  // namespace

std::string NormalizeGroupParent(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  return EqualsIgnoreCase(trimmed, "Primary") ? std::string() : std::string(trimmed);
}

std::string DeriveGroupCategory(std::string_view is_revenue, std::string_view is_deemed_positive) {
  const bool revenue = IsYes(is_revenue);
  const bool positive = IsYes(is_deemed_positive);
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
  if (name.empty()) return Ok();
  companies_.push_back(Company{std::move(name), "", "", IsExactlyYes(element.ChildText("ISAGGREGATE"))});
  return Ok();
}

bool GroupsDecoder::KeepsInner(std::string_view name) const {
  return NameIsOneOf(name, {"ISDEEMEDPOSITIVE", "ISREVENUE", "NAME", "PARENT"});
}

bool GroupsDecoder::OnStart(const XmlPath& ancestors, std::string_view name) {
  return name == "GROUP" && (IsCollectionPlace(ancestors) || ancestors.size() == 1);
}

Status GroupsDecoder::OnElement(XmlNode&& element, const XmlPath& ancestors) {
  const bool in_collection = ancestors.size() != 1;
  collection_seen_ = collection_seen_ || in_collection;
  std::string name = NameOf(element);
  if (name.empty()) return Ok();
  std::string parent = NormalizeGroupParent(element.Attribute("PARENT"));
  if (parent.empty()) parent = NormalizeGroupParent(element.ChildText("PARENT"));
  Group group{std::move(name), parent, parent.empty(),
              DeriveGroupCategory(element.ChildText("ISREVENUE"), element.ChildText("ISDEEMEDPOSITIVE"))};
  (in_collection ? in_collection_ : under_root_).push_back(std::move(group));
  return Ok();
}

std::vector<Group> GroupsDecoder::Finish() {
  return collection_seen_ ? std::move(in_collection_) : std::move(under_root_);
}

}  // namespace brenvault::tally
