#include "core/guid_set.h"

#include <algorithm>
#include <cstdint>

namespace brenvault {

void GuidSet::Builder::Add(std::string_view text) {
  text_.append(text);
  ends_.push_back(text_.size());
}

namespace {

// Up to eight bytes of the text from `offset` on, zero-padded, as a number that orders as they do.
uint64_t OrderKey(std::string_view text, size_t offset) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = offset + i;
    key = (key << 8) | (at < text.size() ? static_cast<unsigned char>(text[at]) : 0U);
  }
  return key;
}

}  // namespace

GuidSet GuidSet::Builder::Build() && {
  const auto at = [this](size_t index) {
    const size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  };
  // Tally's GUIDs in one company share a long prefix (the company's own GUID): comparing past it with
  // a number per text keeps the sort of a million of them off the byte-by-byte path.
  size_t common = ends_.empty() ? 0 : at(0).size();
  for (size_t i = 1; i < ends_.size() && common > 0; ++i) {
    const std::string_view text = at(i);
    common = std::min(common, text.size());
    common = static_cast<size_t>(std::mismatch(text.begin(), text.begin() + static_cast<ptrdiff_t>(common),
                                               at(0).begin())
                                     .first -
                                 text.begin());
  }
  struct Keyed {
    uint64_t key;
    size_t index;
  };
  std::vector<Keyed> order(ends_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = Keyed{OrderKey(at(i), common), i};
  std::sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return at(a.index).substr(common) < at(b.index).substr(common);
  });
  GuidSet set;
  for (const Keyed& entry : order) {
    const std::string_view text = at(entry.index);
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
