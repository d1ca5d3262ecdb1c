#include "tally/xml_cleaner.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/text.h"

namespace brenvault::tally {
namespace {

// "&#N;", "&#xH;" and "&#xh;" for every control character an XML 1.0 document may not hold.
const std::vector<std::string>& RemovableReferences() {
  static const std::vector<std::string> references = [] {
    std::vector<std::string> list;
    for (int n = 0; n < 32; ++n) {
      if (n == 9 || n == 10 || n == 13) continue;
      for (const std::string& reference :
           {FormatPrintf("&#%d;", n), FormatPrintf("&#x%X;", n), FormatPrintf("&#x%x;", n)}) {
        bool known = false;
        for (const auto& existing : list) known = known || existing == reference;
        if (!known) list.push_back(reference);
      }
    }
    return list;
  }();
  return references;
}

enum class Match { kNone, kPrefix, kWhole };

Match MatchReference(std::string_view candidate) {
  Match best = Match::kNone;
  for (const std::string& reference : RemovableReferences()) {
    if (reference == candidate) return Match::kWhole;
    if (reference.starts_with(candidate)) best = Match::kPrefix;
  }
  return best;
}

bool IsKeptControl(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Bytes a multi-byte character starting with `lead` has, or 0 for a byte that starts none.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether the continuation byte at `index` (1-based) fits after `lead`; the narrower second-byte
// ranges rule out overlong forms, surrogates and code points above U+10FFFF.
bool ContinuationFits(unsigned char lead, size_t index, unsigned char byte) {
  if ((byte & 0xC0) != 0x80) return false;
  if (index != 1) return true;
  if (lead == 0xE0) return byte >= 0xA0;
  if (lead == 0xED) return byte <= 0x9F;
  if (lead == 0xF0) return byte >= 0x90;
  if (lead == 0xF4) return byte <= 0x8F;
  return true;
}

// Bytes that need no decision: printable ASCII other than '&', and tab, line feed, carriage return.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<size_t>(c)] = c != '&';
  table['\t'] = table['\n'] = table['\r'] = true;
  return table;
}();

size_t PlainPrefix(std::string_view chunk);

}  // namespace

void XmlCleaner::Feed(std::string_view chunk, std::string& out) {
  std::string joined;
  if (!partial_utf8_.empty()) {
    joined = partial_utf8_;
    joined.append(chunk);
    partial_utf8_.clear();
    chunk = joined;
  }
  FeedFrom(chunk, 0, out);
}

namespace {
size_t PlainPrefix(std::string_view chunk) {
  // Eight bytes at a time while none can need a decision (no byte below 0x20, none from 0x80, no
  // '&'); a word that might holds is walked byte by byte, where tab and line feed still pass.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  while (i + 8 <= chunk.size()) {
    uint64_t word;
    std::memcpy(&word, chunk.data() + i, 8);
    const uint64_t below_space = (word - kOnes * 0x20) & ~word;
    const uint64_t ampersand = word ^ (kOnes * '&');
    const uint64_t has_ampersand = (ampersand - kOnes) & ~ampersand;
    if (((below_space | has_ampersand) & kHigh) == 0 && (word & kHigh) == 0) {
      i += 8;
      continue;
    }
    const size_t end = i + 8;
    while (i < end && kPlainBytes[static_cast<unsigned char>(chunk[i])]) ++i;
    if (i < end) return i;
  }
  while (i < chunk.size() && kPlainBytes[static_cast<unsigned char>(chunk[i])]) ++i;
  return i;
}
}  // namespace

std::string_view XmlCleaner::Clean(std::string_view chunk, std::string& scratch) {
  scratch.clear();
  if (partial_utf8_.empty() && reference_.empty()) {
    const size_t plain = PlainPrefix(chunk);
    if (plain == chunk.size()) return chunk;
    scratch.assign(chunk.substr(0, plain));
    FeedFrom(chunk, plain, scratch);
    return scratch;
  }
  Feed(chunk, scratch);
  return scratch;
}

void XmlCleaner::FeedFrom(std::string_view chunk, size_t start, std::string& out) {
  const size_t size = chunk.size();
  size_t i = start;
  while (i < size) {
    if (reference_.empty()) {
      // Fast path: copy a run of plain bytes and whole valid characters at once.
      const size_t run_start = i;
      while (i < size) {
        const auto c = static_cast<unsigned char>(chunk[i]);
        if (kPlainBytes[c]) {
          ++i;
          continue;
        }
        if (c < 0x80) break;
        const size_t length = SequenceLength(c);
        size_t k = 1;
        while (length != 0 && k < length && i + k < size &&
               ContinuationFits(c, k, static_cast<unsigned char>(chunk[i + k]))) {
          ++k;
        }
        if (length == 0 || k != length) break;
        i += length;
      }
      out.append(chunk.substr(run_start, i - run_start));
      if (i == size) break;
    }
    const auto c = static_cast<unsigned char>(chunk[i]);
    if (c < 0x80) {
      FeedReferenceByte(static_cast<char>(c),
                        out);  // '&', a control byte, or anything while a reference is open
      ++i;
      continue;
    }
    const size_t length = SequenceLength(c);
    size_t k = 1;
    while (length != 0 && k < length && i + k < size &&
           ContinuationFits(c, k, static_cast<unsigned char>(chunk[i + k]))) {
      ++k;
    }
    if (length != 0 && k == length) {
      for (size_t b = 0; b < length; ++b) FeedReferenceByte(chunk[i + b], out);
      i += length;
    } else if (length != 0 && i + k == size) {
      partial_utf8_.assign(chunk.substr(i));  // may be completed by the next chunk
      return;
    } else {
      ++i;  // an invalid byte is dropped before anything else looks at the text
    }
  }
}

void XmlCleaner::FeedReferenceByte(char c, std::string& out) {
  const auto emit = [&out](char byte) {
    const auto u = static_cast<unsigned char>(byte);
    if (u >= 0x20 || IsKeptControl(u)) out += byte;
  };
  if (reference_.empty()) {
    if (c == '&') {
      reference_ = "&";
    } else {
      emit(c);
    }
    return;
  }
  reference_ += c;
  switch (MatchReference(reference_)) {
    case Match::kWhole:
      reference_.clear();
      return;
    case Match::kPrefix:
      return;
    case Match::kNone: {
      // The first byte is settled; the rest may start another reference.
      const std::string rest = reference_.substr(1);
      emit(reference_.front());
      reference_.clear();
      for (const char byte : rest) FeedReferenceByte(byte, out);
      return;
    }
  }
}

void XmlCleaner::Finish(std::string& out) {
  partial_utf8_.clear();  // an unfinished character at the very end is invalid
  const std::string rest = reference_;
  reference_.clear();
  for (const char byte : rest) {
    const auto u = static_cast<unsigned char>(byte);
    if (u >= 0x20 || IsKeptControl(u)) out += byte;
  }
}

std::string SanitizeXml(std::string_view body) {
  XmlCleaner cleaner;
  std::string out;
  out.reserve(body.size());
  cleaner.Feed(body, out);
  cleaner.Finish(out);
  return out;
}

}  // namespace brenvault::tally
