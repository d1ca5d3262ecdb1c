/*
 * Maps each byte from RandomBytes to one character of a 36-character alphabet.
 */
#include "core/random.h"

namespace brenvault {

std::string RandomString(size_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = RandomBytes(count);
  if (!bytes) return "FALLBK";
  std::string text;
  text.reserve(count);
  // Unsigned first, or a signed char could give a negative index.
  for (const char b : *bytes) text += kAlphabet[static_cast<unsigned char>(b) % 36];
  return text;
}

}  // namespace brenvault
