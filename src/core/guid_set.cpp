#include "core/guid_set.h"

#include <algorithm>
#include <cstdint>

namespace brenvault {

void GUIDSet::Builder::Add(std::string_view text) {
  text_.append(text);
  ends_.push_back(text_.size());
}

void GUIDSet::Builder::Reserve(size_t texts, size_t bytes) {
  ends_.reserve(ends_.size() + texts);
  text_.reserve(text_.size() + bytes);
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

struct Keyed {
  uint64_t key;
  size_t index;
};

// Least-significant-byte radix sort: eight linear passes instead of twenty comparisons per text.
void SortByKey(std::vector<Keyed>& entries) {
  std::vector<Keyed> scratch(entries.size());
  for (int shift = 0; shift < 64; shift += 8) {
    size_t counts[257] = {};
    for (const Keyed& entry : entries) ++counts[((entry.key >> shift) & 0xFF) + 1];
    if (counts[1 + ((entries.empty() ? 0 : entries[0].key >> shift) & 0xFF)] == entries.size()) continue;
    for (size_t i = 1; i < 257; ++i) counts[i] += counts[i - 1];
    for (const Keyed& entry : entries) scratch[counts[(entry.key >> shift) & 0xFF]++] = entry;
    entries.swap(scratch);
  }
}

}  // namespace

GUIDSet GUIDSet::Builder::Build() && {
  const auto at = [this](size_t index) {
    const size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  };
  // A saved set comes back in order: it is taken as it is, without sorting or a second copy.
  bool ascending = true;
  for (size_t i = 0; i < ends_.size() && ascending; ++i) {
    ascending = !at(i).empty() && (i == 0 || at(i - 1) < at(i));
  }
  if (ascending) {
    GUIDSet set;
    set.text_ = std::move(text_);
    set.ends_ = std::move(ends_);
    text_ = std::string();
    ends_ = std::vector<size_t>();
    return set;
  }
  // Tally's GUIDs in one company share a long prefix (the company's own GUID): comparing past it with
  // a number per text keeps the sort of a million of them off the byte-by-byte path.
  size_t common = ends_.empty() ? 0 : at(0).size();
  for (size_t i = 1; i < ends_.size() && common > 0; ++i) {
    const std::string_view text = at(i);
    common = std::min(common, text.size());
    common = static_cast<size_t>(
        std::mismatch(text.begin(), text.begin() + static_cast<ptrdiff_t>(common), at(0).begin()).first -
        text.begin());
  }
  std::vector<Keyed> order(ends_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = Keyed{OrderKey(at(i), common), i};
  SortByKey(order);
  // Texts whose keys agree are ordered by the rest of their bytes.
  for (size_t run = 0; run < order.size();) {
    size_t end = run + 1;
    while (end < order.size() && order[end].key == order[run].key) ++end;
    if (end - run > 1) {
      std::sort(order.begin() + static_cast<ptrdiff_t>(run), order.begin() + static_cast<ptrdiff_t>(end),
                [&](const Keyed& a, const Keyed& b) {
                  return at(a.index).substr(common) < at(b.index).substr(common);
                });
    }
    run = end;
  }
  GUIDSet set;
  set.text_.reserve(text_.size());
  set.ends_.reserve(ends_.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string_view text = at(order[i].index);
    // Equal texts have equal keys, and sit side by side.
    const bool repeated = i > 0 && order[i - 1].key == order[i].key && at(order[i - 1].index) == text;
    if (text.empty() || repeated) continue;
    set.text_.append(text);
    set.ends_.push_back(set.text_.size());
  }
  text_ = std::string();  // the builder is spent: its copy of every text goes now, not with it
  ends_ = std::vector<size_t>();
  return set;
}

GUIDSet GUIDSet::Of(const std::vector<std::string>& texts) {
  Builder builder;
  for (const std::string& text : texts) builder.Add(text);
  return std::move(builder).Build();
}

std::string_view GUIDSet::operator[](size_t index) const {
  const size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(text_).substr(begin, ends_[index] - begin);
}

bool GUIDSet::Contains(std::string_view text) const {
  size_t low = 0;
  size_t high = size();
  while (low < high) {  // the texts are sorted: a binary search
    const size_t middle = low + (high - low) / 2;
    if ((*this)[middle] < text) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < size() && (*this)[low] == text;
}

std::vector<std::string> GUIDSet::ToStrings() const {
  std::vector<std::string> texts;
  texts.reserve(size());
  for (size_t i = 0; i < size(); ++i) texts.emplace_back((*this)[i]);
  return texts;
}

std::vector<std::string> MissingFrom(const GUIDSet& known, const GUIDSet& current) {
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
