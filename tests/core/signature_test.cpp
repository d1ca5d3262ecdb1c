// The P-256 verifier of each system against one vector made with OpenSSL's command line, so the Linux
// and Windows backends are held to the same bytes.
#include "core/signature.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace brenvault {
namespace {

// An uncompressed point of 65 bytes: the prefix 0x04, then X and Y with 32 bytes each.
const std::string kPublicKey = *DecodeHex(
    "040a90ec26388b4667ab65b5d210ee107f6405b73fee611a0532a7b6fe6b5e835a343ae909593489d30c23a4f4a8dcd43c17bdd4"
    "03dfae3f6546d5f2eacfa876bf");
// The raw form of 64 bytes, r followed by s with 32 bytes each, not a DER structure.
const std::string kSignature = *DecodeHex(
    "ddd6b3569ee0f3f79238a11880e0059b5255f9cb11eb6de871a4c874bef4d4d6025c4e49748e32737498b999895dd5adc74928a5"
    "24a455db79811c1ffeb88c98");
// The newline belongs to the signed bytes; without it the signature would not match.
constexpr char kMessage[] = "brenvault release manifest 1\n";

TEST(SignatureTest, AcceptsExactlyTheSignedBytes) {
  EXPECT_TRUE(VerifyP256Signature(kPublicKey, kMessage, kSignature).ok());
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    std::string signature;
    const char* error;
  };
  std::string flipped = kSignature;
  // Byte 10 lies within r, so the length stays right and only the check of the signature itself
  // can refuse it.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  std::string off_curve = kPublicKey;
  // Index 64 is the last byte of Y. The length and the prefix still pass, but X and Y no longer
  // fit the curve.
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  // 0x02 marks a compressed point. The string keeps its 65 bytes, so it gets past the length check
  // and must be refused for its prefix.
  const std::string compressed = "\x02" + kPublicKey.substr(1);
  const Case cases[] = {
      {"another message", kPublicKey, "brenvault release manifest 2\n", kSignature, "does not match"},
      {"a flipped bit", kPublicKey, kMessage, flipped, "does not match"},
      {"zero signature", kPublicKey, kMessage, std::string(64, '\0'), "does not match"},
      {"short signature", kPublicKey, kMessage, kSignature.substr(0, 63),
       "the signature is 63 bytes, not 64"},
      {"short key", kPublicKey.substr(0, 64), kMessage, kSignature, "the public key is not 65 bytes"},
      {"not an uncompressed point", compressed, kMessage, kSignature,
       "the public key is not an uncompressed P-256 point"},
      // OpenSSL refuses the key; CNG (under Wine at least) takes it and refuses the signature.
      {"a point off the curve", off_curve, kMessage, kSignature, ""},
  };
  for (const Case& c : cases) {
    const Status verified = VerifyP256Signature(c.key, c.message, c.signature);
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_NE(verified.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << verified.error().Text();
  }
  // A digit outside hex and an odd number of digits both give nullopt, while either letter case
  // decodes.
  EXPECT_EQ(DecodeHex("0g"), std::nullopt);
  EXPECT_EQ(DecodeHex("abc"), std::nullopt);
  EXPECT_EQ(DecodeHex("00Ff"), std::string("\0\xff", 2));
}

}  // namespace
}  // namespace brenvault
