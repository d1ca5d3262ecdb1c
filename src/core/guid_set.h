// A sorted set of distinct texts held in one block of characters. A large company's million voucher
// GUIDs take about 50 MB this way, where a vector of strings takes three times as much.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvault {

class GUIDSet {
 public:
  // Collects texts in any order, with repeats and empty ones; Build keeps each non-empty one once.
  class Builder {
   public:
    void Add(std::string_view text);
    // Room for `texts` texts of `bytes` bytes in all, when the caller knows them.
    void Reserve(size_t texts, size_t bytes);
    [[nodiscard]] size_t added() const { return ends_.size(); }
    [[nodiscard]] GUIDSet Build() &&;

   private:
    std::string text_;
    std::vector<size_t> ends_;
  };

  GUIDSet() = default;
  static GUIDSet Of(const std::vector<std::string>& texts);

  [[nodiscard]] size_t size() const { return ends_.size(); }
  [[nodiscard]] bool empty() const { return ends_.empty(); }
  [[nodiscard]] std::string_view operator[](size_t index) const;
  [[nodiscard]] bool Contains(std::string_view text) const;
  [[nodiscard]] std::vector<std::string> ToStrings() const;
  bool operator==(const GUIDSet& other) const = default;

 private:
  std::string text_;
  std::vector<size_t> ends_;  // where each text ends in text_; the next begins there
};

// The members of `known` that `current` lacks, in order.
std::vector<std::string> MissingFrom(const GUIDSet& known, const GUIDSet& current);

}  // namespace brenvault
