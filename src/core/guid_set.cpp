#include "core/guid_set.h"

#include <algorithm>
#include <numeric>

namespace brenvault {

void GuidSet::Builder::Add(std::string_view text) {
  text_.append(text);
  ends_.push_back(text_.size());
}

GuidSet GuidSet::Builder::Build() && {
  const auto at = [this](size_t index) {
    const size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  };
  std::vector<size_t> order(ends_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at(a) < at(b); });
  GuidSet set;
  for (const size_t index : order) {
    const std::string_view text = at(index);
    if (text.empty() || (!set.empty() && set[set.size() - 1] == text)) continue;
    set.text_.append(text);
    set.ends_.push_back(set.text_.size());
  }
  set.text_.shrink_to_fit();
  set.ends_.shrink_to_fit();
  text_ = std::string();  // the builder is spent: its copy of every text goes now, not with it
  ends_ = std::vector<size_t>();
  return set;
}

GuidSet GuidSet::Of(const std::vector<std::string>& texts) {
  Builder builder;
  for (const std::string& text : texts) builder.Add(text);
  return std::move(builder).Build();
}

std::string_view GuidSet::operator[](size_t index) const {
  const size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(text_).substr(begin, ends_[index] - begin);
}

std::vector<std::string> GuidSet::ToStrings() const {
  std::vector<std::string> texts;
  texts.reserve(size());
  for (size_t i = 0; i < size(); ++i) texts.emplace_back((*this)[i]);
  return texts;
}

std::vector<std::string> MissingFrom(const GuidSet& known, const GuidSet& current) {
  std::vector<std::string> missing;
  size_t next = 0;  // both are sorted: one merge walk
  for (size_t i = 0; i < known.size(); ++i) {
    const std::string_view guid = known[i];
    while (next < current.size() && current[next] < guid) ++next;
    if (next == current.size() || current[next] != guid) missing.emplace_back(guid);
  }
  return missing;
}

}  // namespace brenvault
