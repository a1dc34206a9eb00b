// Account creation when the cipher fails: a fault of this router, reported
// as one, and nothing reaches the provider (the vector alone would arrive
// as a malformed request, and its answer would be shown as the provider's).
// This program brings its own crypto seam in place of the library's, whose
// cipher never fails on the daemon's fixed key size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "api/crypto.h"
#include "api/requests.h"
#include "report/report.h"
#include "settings/settings.h"
#include "store/registration.h"
#include "tests/support.h"
#include "update/update.h"

namespace api::crypto {
void init() {}
bool aes_cbc(bool, std::span<const unsigned char>, const std::array<unsigned char, kAesBlock>&,
             std::span<const unsigned char>, std::span<unsigned char>) {
  return false;
}
bool hmac_sha1(std::string_view, std::string_view, std::array<unsigned char, kSha1Size>& digest) {
  digest.fill(0);
  return true;
}
}  // namespace api::crypto

namespace {

TEST(CipherFailure, AccountCreationIsALocalFailureAndSendsNothing) {
  testsupport::TempDir dir;
  testsupport::Simulator sim(dir.path());
  ::setenv("DORVIX_STORE", (dir / "store").c_str(), 1);
  testsupport::write_file(dir / "ubus", "#!/bin/sh\nexit 0\n", 0755);
  ::setenv("PATH", (dir.path() + ":" + std::getenv("PATH")).c_str(), 1);
  ::mkdir((dir / "status").c_str(), 0755);
  report::set_status_directory(dir / "status");
  settings::current.api_host = "127.0.0.1";
  settings::current.api_service = std::to_string(sim.port());

  // First use (a new account, the account-creation outcome) and a bind.
  for (int should_exist : {0, 1}) {
    testsupport::store_registration("", "", should_exist);
    std::string reason;
    EXPECT_EQ(update::MorvaneDdns_CreateAccount(should_exist, "home.example.net", "me@example.org", "pw", reason),
              api::kCipherFailed);
    EXPECT_EQ(reason, api::kCipherFailedReason);
    EXPECT_EQ(update::MorvaneDdns_Update("morvane", "home.example.net", "me@example.org", "pw"), 2);
    EXPECT_EQ(testsupport::read_file(dir / "status/ddns.log.morvane"),
              std::string("Unable to complete the job, reason: ") + api::kCipherFailedReason + "\n")
        << should_exist;
    EXPECT_EQ(testsupport::read_file(dir / "status/ddns.errid"), "18\n") << should_exist;
    EXPECT_FALSE(testsupport::exists(dir / "status/ddns.date")) << should_exist;  // the provider was not tried
  }
  EXPECT_EQ(sim.events(), "");
  report::set_status_directory("/tmp");
}

}  // namespace
