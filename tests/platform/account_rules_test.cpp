// Who the launcher starts the app for, and with which groups: as another account would see it.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/linux/connector_users.h"
#include "platform/linux/spawn.h"
#include "support/temp_dir.h"

namespace brenvault::platform {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// One temporary folder is given to a different owner and group for each case, then the same
// question is asked about an account.
TEST(ConnectorUsersTest, RootTheOwnerAndTheFoldersGroupOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  testing::TempDir data;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    std::string user;
    uid_t uid;
    gid_t primary;
    bool allowed;
  };
  // The rows change one thing at a time: with the folder at 0:0, nobody (65534:65534) matches
  // neither and is refused; changing only the group, or only the owner, to 65534 lets it in. Root
  // is allowed though 1234:1234 is not its own.
  const Case cases[] = {
      {"root always", 1234, 1234, "root", 0, 0, true},
      {"another account", 0, 0, "nobody", kNobody, kNogroup, false},
      {"a member of the folder's group", 0, kNogroup, "nobody", kNobody, kNogroup, true},
      {"the folder's owner", kNobody, 0, "nobody", kNobody, kNogroup, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(data.path().c_str(), c.owner, c.group), 0);
    EXPECT_EQ(IsConnectorUser(c.user, c.uid, c.primary, data.path()), c.allowed);
  }
  // With no folder there is no owner or group to match, and the answer is no rather than an error.
  EXPECT_FALSE(IsConnectorUser("nobody", kNobody, kNogroup, data.File("missing")));
}

// The service holds the connector's group (and root's own): none of it may reach the user's app.
TEST(SpawnAsTest, TheStartedProgramHoldsOnlyTheUsersOwnGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another account";
  // The script runs as nobody but the folder is made by root, so it is opened to everyone for the
  // script to write its result.
  testing::TempDir out;
  ::chmod(out.path().c_str(), 01777);
  const std::string script = out.File("groups.sh");
  {
    std::ofstream file(script);
    // The result is written under another name and then renamed, so the polling loop below sees
    // either no file or the whole line.
    file << "#!/bin/sh\ngrep '^Groups:' /proc/self/status > " << out.File("groups.tmp") << " && mv "
         << out.File("groups.tmp") << " " << out.File("groups") << "\n";
  }
  ::chmod(script.c_str(), 0755);
  // A first call with size 0 only returns the count, which sizes the buffer for the second.
  std::vector<gid_t> saved(static_cast<size_t>(::getgroups(0, nullptr)));
  ASSERT_GE(::getgroups(static_cast<int>(saved.size()), saved.data()), 0);
  const gid_t extra[] = {4242, 0};
  // Without a reset of its groups the child would inherit 4242 and 0, and both would show in its
  // Groups line.
  ASSERT_EQ(::setgroups(2, extra), 0);
  SpawnAs as{kNobody, kNogroup, "nobody", {"PATH=/usr/bin:/bin"}, "/"};
  auto pid = SpawnDetached(script, {}, &as);
  // Restored before pid is checked, since a failed ASSERT would return and leave the later tests
  // with the wrong groups.
  ASSERT_EQ(::setgroups(saved.size(), saved.data()), 0);
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  std::string line;
  // Up to 500 tries 10 ms apart, so about 5 s: the start is detached and gives no sign of when the
  // script has finished.
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::ifstream groups(out.File("groups"));
    std::getline(groups, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  EXPECT_EQ(line, "Groups:\t65534");
}

}  // namespace
}  // namespace brenvault::platform
