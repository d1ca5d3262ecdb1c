// Releases as the release pipeline signs them, with the build's test key, for tests that run the
// updater's checks at fake times.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/time_text.h"
#include "release_signer.h"
#include "update/release_signature.h"

namespace brenvault::testing {

// The keys built in, with no floor under the clock: the tests' clocks are set before the build day.
inline update::ReleaseTrust TestReleaseTrust() {
  update::ReleaseTrust trust = update::BuiltInReleaseTrust();
  trust.not_before = SystemTime{};
  return trust;
}

inline releasesign::Signer TestSigner() {
  auto signer = releasesign::Signer::FromPemFile(BRENVAULT_TEST_RELEASE_KEY);
  EXPECT_TRUE(signer.ok()) << signer.error().Text();
  return std::move(*signer);
}

// Signs for the "stable" channel, valid for 30 days from `now`.
inline void SignRelease(update::Manifest& manifest, SystemTime now) {
  const releasesign::Signer signer = TestSigner();
  manifest.channel = "stable";
  manifest.expires = FormatUtcSeconds(now + std::chrono::days(30));
  const Status signed_ok = signer.SignManifest(manifest, releasesign::TestKeyID(signer.PublicKey()));
  EXPECT_TRUE(signed_ok.ok()) << signed_ok.error().Text();
}

}  // namespace brenvault::testing
