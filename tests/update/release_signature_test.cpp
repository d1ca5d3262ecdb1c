// Which manifests the connector trusts: one table of what an attacker or an accident can hand over.
#include "update/release_signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/base64.h"
#include "core/build_info.h"
#include "support/release_signing.h"

namespace brenvault::update {
namespace {

using namespace std::chrono;

// A fixed clock keeps the expiry cases independent of the day the tests run. It lies after the
// build time given to Keys, so the clock check passes, and one second after the 08:59:59 expiry of
// the expired row.
const SystemTime kNow = *ParseRfc3339("2026-12-18T09:00:00Z");

// Builds a manifest without a signature and leaves channel and expires for the caller to fill. The
// default 1.1.0 is newer than the installed 1.0.4 the tests pass in. The two components differ in
// address, digest and size, which makes swapping them after signing a real change.
Manifest Release(const std::string& version = "1.1.0") {
  Manifest manifest;
  manifest.version = version;
  manifest.changelog = "fixes";
  manifest.components.service = {version, "https://dl.test/s", "sha256:" + std::string(64, 'a'), 1000};
  manifest.components.app = {version, "https://dl.test/a", "sha256:" + std::string(64, 'b'), 2000};
  return manifest;
}

// Fresh key pairs for each instance, so no private key is kept with the tests. Three public keys
// enter the trust under a role; stranger stays out of it and plays the key nobody listed.
struct Keys {
  releasesign::Signer current = releasesign::Signer::Generate().value();
  releasesign::Signer next = releasesign::Signer::Generate().value();
  releasesign::Signer retired = releasesign::Signer::Generate().value();
  releasesign::Signer stranger = releasesign::Signer::Generate().value();
  // Members are initialised in declaration order, so trust must stay below the signers whose
  // public keys it reads. The last argument is the build time that the clock check compares
  // against.
  ReleaseTrust trust{{{"current", ReleaseKeyRole::kCurrent, current.PublicKey()},
                      {"next", ReleaseKeyRole::kNext, next.PublicKey()},
                      {"retired", ReleaseKeyRole::kRetired, retired.PublicKey()}},
                     *ParseRfc3339("2026-12-01T00:00:00Z")};
};

TEST(ReleaseSignatureTest, OnlyASignedCurrentUnexpiredNewerReleaseIsTrusted) {
  Keys keys;
  // A row is signed between its two hooks. An edit before signing is covered by the signature, so
  // a refusal there must come from another rule, such as expiry, channel or version. An edit after
  // signing breaks the signature, unless the field lies outside the signed statement, as the
  // download address does.
  struct Case {
    const char* name;
    std::function<void(Manifest&)> before_signing;  // what the release pipeline signed
    const releasesign::Signer* signer;              // null: unsigned
    const char* key_id;
    std::function<void(Manifest&)> after_signing;  // what reached the connector
    // Does double duty: text equal to key_id means the row must be accepted, anything else is a
    // fragment of the expected error.
    const char* outcome;                           // the key id, or a piece of the refusal
  };
  // A hook that does nothing, needed because calling an empty std::function throws.
  const auto none = [](Manifest&) {};
  // Rows hold pointers into keys, which therefore has to outlive the table. The two long expiries
  // bracket the limit: 365 days ahead passes, 730 is refused.
  const Case cases[] = {
      {"signed by the current key", none, &keys.current, "current", none, "current"},
      {"signed by the next key", none, &keys.next, "next", none, "next"},
      {"another download address", none, &keys.current, "current",
       [](Manifest& m) { m.components.app.url = "https://mirror.test/a"; }, "current"},
      {"unsigned", none, nullptr, "", none, "the manifest is not signed"},
      {"signed by a retired key", none, &keys.retired, "retired", none,
       "signed by the retired key \"retired\""},
      {"signed by a key the programs do not know", none, &keys.stranger, "stranger", none,
       "signed by an unknown key \"stranger\""},
      {"a stranger's signature under the current key's name", none, &keys.stranger, "current", none,
       "signature by \"current\" does not hold: the signature does not match"},
      {"version changed", none, &keys.current, "current", [](Manifest& m) { m.version = "1.9.0"; },
       "does not hold"},
      {"size changed", none, &keys.current, "current", [](Manifest& m) { m.components.service.size = 999; },
       "does not hold"},
      {"digest changed", none, &keys.current, "current",
       [](Manifest& m) { m.components.service.checksum = "sha256:" + std::string(64, 'c'); },
       "does not hold"},
      {"channel changed", none, &keys.current, "current", [](Manifest& m) { m.channel = "beta"; },
       "does not hold"},
      {"expiry moved", none, &keys.current, "current",
       [](Manifest& m) { m.expires = "2099-01-01T00:00:00Z"; }, "does not hold"},
      {"changelog changed", none, &keys.current, "current", [](Manifest& m) { m.changelog = "run this"; },
       "does not hold"},
      {"a component renamed into another's place", none, &keys.current, "current",
       [](Manifest& m) { std::swap(m.components.service, m.components.app); }, "does not hold"},
      {"expired", [](Manifest& m) { m.expires = "2026-12-18T08:59:59Z"; }, &keys.current, "current", none,
       "the manifest expired at 2026-12-18T08:59:59Z"},
      {"an expiry that does not read", [](Manifest& m) { m.expires = "soon"; }, &keys.current, "current",
       none, "is not an RFC 3339 time"},
      {"valid two years ahead", [](Manifest& m) { m.expires = FormatUtcSeconds(kNow + days(730)); },
       &keys.current, "current", none, "is more than a year and a month ahead"},
      {"valid a year ahead", [](Manifest& m) { m.expires = FormatUtcSeconds(kNow + days(365)); },
       &keys.current, "current", none, "current"},
      {"a version that does not read", [](Manifest& m) { m = Release("2.0"); }, &keys.current, "current",
       none, "is not a version (MAJOR.MINOR.PATCH, optionally -PRERELEASE)"},
      {"a pre-release of the installed version", [](Manifest& m) { m = Release("1.0.4-rc1"); }, &keys.current,
       "current", none, "not newer"},
      {"signed for another channel", [](Manifest& m) { m.channel = "beta"; }, &keys.current, "current", none,
       "for the channel \"beta\", this connector follows \"stable\""},
      {"a downgrade", [](Manifest& m) { m = Release("1.0.3"); }, &keys.current, "current", none,
       "version 1.0.3 is not newer than the installed 1.0.4"},
      {"the installed version again", [](Manifest& m) { m = Release("1.0.4"); }, &keys.current, "current",
       none, "not newer"},
      {"a signature of the wrong length", none, &keys.current, "current",
       [](Manifest& m) { m.signature->value = Base64Encode(std::string(63, 'x')); }, "63 bytes, not 64"},
      {"a signature that is not Base64", none, &keys.current, "current",
       [](Manifest& m) { m.signature->value = "!!"; }, "not Base64"},
      {"another algorithm", none, &keys.current, "current",
       [](Manifest& m) { m.signature->algorithm = "none"; }, "signed with \"none\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest manifest = Release();
    manifest.channel = "stable";
    manifest.expires = FormatUtcSeconds(kNow + days(30));
    c.before_signing(manifest);
    // Hooks that assign a whole new Release, such as the one for 1.0.3, wipe the channel and
    // expiry set above. Refilling them keeps the version as the only thing wrong with the
    // manifest.
    if (manifest.channel.empty()) manifest.channel = "stable";
    if (manifest.expires.empty()) manifest.expires = FormatUtcSeconds(kNow + days(30));
    if (c.signer != nullptr) {
      ASSERT_TRUE(c.signer->SignManifest(manifest, c.key_id).ok());
    }
    // Has to run after signing also because some hooks reach through m.signature, which is not
    // there to edit before that.
    c.after_signing(manifest);
    auto verified = VerifyRelease(manifest, ReleaseCheck{&keys.trust, kNow, "stable", "1.0.4"});
    const std::string got = verified ? *verified : verified.error().Text();
    EXPECT_NE(got.find(c.outcome), std::string::npos) << got;
    // The search above is not enough: a refusal that names the key "current" would also contain
    // the outcome "current". Success is therefore tied to outcome and key_id being equal. In the
    // unsigned row the key id is empty and the outcome is not, so a refusal is required.
    EXPECT_EQ(verified.ok(), std::string(c.outcome) == c.key_id) << got;
  }
}

// A clock before the build cannot be right, and it would make an expired manifest look fresh.
TEST(ReleaseSignatureTest, AClockBeforeTheBuildIsRefusedWithWhatToDo) {
  Keys keys;
  Manifest manifest = Release();
  manifest.channel = "stable";
  // A month after the wrong clock yet years before the build. By this clock the manifest is still
  // fresh, and it is properly signed and newer, which leaves the clock itself as the ground for
  // refusal.
  manifest.expires = "2020-02-01T00:00:00Z";
  ASSERT_TRUE(keys.current.SignManifest(manifest, "current").ok());
  const SystemTime wrong = *ParseRfc3339("2020-01-01T00:00:00Z");
  auto verified = VerifyRelease(manifest, ReleaseCheck{&keys.trust, wrong, "stable", "1.0.4"});
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().Text(),
            "this machine's clock says 2020-01-01T00:00:00Z, before this program was built "
            "(2026-12-01T00:00:00Z): set the clock right; no release is trusted until then");
}

// The statement is what both ends build: each value quoted, so a value cannot pose as another line.
TEST(ReleaseSignatureTest, TheStatementQuotesEveryValue) {
  Manifest manifest = Release();
  // Tries to smuggle in a second version line. In the expected text the line break and the quotes
  // come out escaped, so the value stays inside its own quoted line.
  manifest.channel = "stable\nversion \"9.9.9\"";
  manifest.expires = "2027-01-17T00:00:00Z";
  // The changelog enters as a digest and the download addresses not at all, which is why the
  // table's mirror row still verifies.
  EXPECT_EQ(SignedStatement(manifest),
            "brenvault release manifest 1\n"
            "version \"1.1.0\"\n"
            "channel \"stable\\nversion \\\"9.9.9\\\"\"\n"
            "expires \"2027-01-17T00:00:00Z\"\n"
            "required no\n"
            "changelog sha256 " +
                Sha256Hex("fixes") +
                "\n"
                "component service: version \"1.1.0\", size 1000, checksum \"sha256:" +
                std::string(64, 'a') +
                "\"\n"
                "component app: version \"1.1.0\", size 2000, checksum \"sha256:" +
                std::string(64, 'b') + "\"\n");
  // The build's own keys: the test key of this checkout, and whatever release keys are listed.
  EXPECT_FALSE(BuiltInReleaseTrust().keys.empty());
}

// What the programs of this very build trust. A release build: only the listed release keys, never
// this checkout's test key (and, when the release path's proof hands one over in
// BRENVAULT_PROOF_RELEASE_KEY, a release its key signed). Every other build: the test key too.
TEST(BuiltInTrustTest, OnlyATestBuildTrustsTheTestKey) {
  ReleaseTrust trust = testing::TestReleaseTrust();
  const SystemTime now = system_clock::now();
  Manifest by_test_key = Release("9.9.9");
  testing::SignRelease(by_test_key, now);
  auto verified = VerifyRelease(by_test_key, ReleaseCheck{&trust, now, "stable", "1.0.4"});
  bool lists_test_key = false;
  for (const ReleaseKey& key : trust.keys) lists_test_key = lists_test_key || key.id.starts_with("test-");
  EXPECT_EQ(lists_test_key, kTestBuild);
  if (kTestBuild) {
    // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
    // called on a successful result.
    EXPECT_TRUE(verified.ok()) << verified.error().Text();
  } else {
    ASSERT_FALSE(verified.ok());
    EXPECT_NE(verified.error().Text().find("signed by an unknown key"), std::string::npos)
        << verified.error().Text();
  }
  const char* proof_key = std::getenv("BRENVAULT_PROOF_RELEASE_KEY");
  // Without the variable the test ends here, having checked only the test key.
  if (proof_key == nullptr) return;
  auto signer = releasesign::Signer::FromPemFile(proof_key);
  ASSERT_TRUE(signer.ok()) << signer.error().Text();
  Manifest by_release_key = Release("9.9.9");
  by_release_key.channel = "stable";
  by_release_key.expires = FormatUtcSeconds(now + days(30));
  // Keys are looked up by the id in the signature, as the table's stranger rows show, so this
  // release passes only if the build lists this key under the id "proof".
  ASSERT_TRUE(signer->SignManifest(by_release_key, "proof").ok());
  auto released = VerifyRelease(by_release_key, ReleaseCheck{&trust, now, "stable", "1.0.4"});
  EXPECT_TRUE(released.ok()) << released.error().Text();
}

}  // namespace
}  // namespace brenvault::update
