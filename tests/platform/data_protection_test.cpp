/*
 * Protects text with a protector made for a named machine and requires that only an unchanged
 * blob, opened under the same machine name, gives the text back. Failures must arrive as error
 * results. The machine names are passed in, so two machines can be played within one process; the
 * last test uses the real machine's protector instead.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>

namespace brenvault::platform {
namespace {

TEST(DataProtectionTest, RoundTripsOnTheSameMachine) {
  const auto protector = DataProtectorForMachine("machine-a");
  for (const std::string& plain : {std::string(), std::string("sk_live_secret"), std::string(5000, 'x')}) {
    const auto blob = protector->Protect(plain);
    ASSERT_TRUE(blob.ok());
    // Searching for an empty string succeeds at position 0, so the empty case looks for three
    // fixed bytes instead of the text itself.
    EXPECT_EQ(blob->find(plain.empty() ? "\x01\x02\x03" : plain), std::string::npos);
    EXPECT_EQ(protector->Unprotect(*blob).value_or("<failed>"), plain);
  }
}

TEST(DataProtectionTest, TwoProtectionsOfTheSameTextDiffer) {
  const auto protector = DataProtectorForMachine("machine-a");
  EXPECT_NE(protector->Protect("same").value_or("a"), protector->Protect("same").value_or("b"));
}

TEST(DataProtectionTest, AnotherMachineCannotUnprotect) {
  const auto blob = DataProtectorForMachine("machine-a")->Protect("secret");
  ASSERT_TRUE(blob.ok());
  EXPECT_FALSE(DataProtectorForMachine("machine-b")->Unprotect(*blob).ok());
}

TEST(DataProtectionTest, AlteredOrForeignBlobsFailCleanly) {
  const auto protector = DataProtectorForMachine("machine-a");
  const std::string blob = protector->Protect("secret").value_or("");
  ASSERT_FALSE(blob.empty());
  // One bit is flipped in each byte in turn, so no part of the blob, header or payload, may go
  // unchecked.
  for (size_t i = 0; i < blob.size(); ++i) {
    std::string tampered = blob;
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    EXPECT_FALSE(protector->Unprotect(tampered).ok()) << "byte " << i;
  }
  // A blob cut by one byte, an empty one and text that was never protected must be refused as
  // well.
  EXPECT_FALSE(protector->Unprotect(blob.substr(0, blob.size() - 1)).ok());
  EXPECT_FALSE(protector->Unprotect("").ok());
  EXPECT_FALSE(protector->Unprotect("plain text credential").ok());
}

TEST(DataProtectionTest, ThisMachinesProtectorRoundTrips) {
  const auto protector = MachineDataProtector();
  const auto blob = protector->Protect("value");
  ASSERT_TRUE(blob.ok()) << blob.error().Text();
  EXPECT_EQ(protector->Unprotect(*blob).value_or(""), "value");
}

}  // namespace
}  // namespace brenvault::platform
