// The PDS settings of the moderation actions: the environment first, pds.env read by its
// own rules when either value is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "moderation/moderation.h"
#include "support/paths.h"

namespace moderation {
namespace {

// Each case runs applyCredentialsFile on a starting pair and a file's text, with no disk or
// environment involved. A line counts only if it begins with the exact key followed directly by
// "=", and what follows the first "=" is the value: "PDS_ADMIN_PASSWORD=a=b#c" gives "a=b#c".
TEST(CredentialsFile, ValuesAreTakenAsWrittenAndTheLastLineWins) {
  struct Case {
    std::string name;
    // The settings before the file is applied. A key the file doesn't set keeps this value.
    publish::PdsSettings before;
    std::string file;
    publish::PdsSettings want;
  };
  const publish::PdsSettings env{"http://env", "env-admin"};
  const std::vector<Case> cases = {
      {"both keys", {}, "PDS_HOST=http://a\nPDS_ADMIN_PASSWORD=s3cret\n", {"http://a", "s3cret"}},
      {"no trimming, no quote removal",
       {},
       "PDS_HOST= http://a \nPDS_ADMIN_PASSWORD=\"quoted\"  ",
       {" http://a ", "\"quoted\"  "}},
      {"space before the = is another key", {}, "PDS_HOST =http://a\nPDS_ADMIN_PASSWORD = x\n", {}},
      {"indented or commented lines are other lines", {}, "  PDS_HOST=http://a\n#PDS_ADMIN_PASSWORD=x\n", {}},
      {"value holding = and #", {}, "PDS_ADMIN_PASSWORD=a=b#c\n", {"", "a=b#c"}},
      {"CRLF line ends", {}, "PDS_HOST=http://a\r\nPDS_ADMIN_PASSWORD=p\r\n", {"http://a", "p"}},
      {"a CR ending the last line goes too", {}, "PDS_ADMIN_PASSWORD=p\r", {"", "p"}},
      {"a CR inside a value stays", {}, "PDS_ADMIN_PASSWORD=p\rq\n", {"", "p\rq"}},
      {"last line wins over earlier lines and the environment",
       env,
       "PDS_HOST=http://1\nPDS_HOST=http://2\nPDS_ADMIN_PASSWORD=f\n",
       {"http://2", "f"}},
      {"an empty value in the file replaces the environment's", env, "PDS_ADMIN_PASSWORD=\n", {"http://env", ""}},
      {"other keys and prefixes", env, "FEED_PASSWORD=x\nPDS_HOSTNAME=y\nPDS_HOST\n\n", env},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const publish::PdsSettings got = applyCredentialsFile(c.before, c.file);
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.adminPassword, c.want.adminPassword);
  }
}

// Each test runs in an empty working folder without the two variables.
class CredentialsTest : public ::testing::Test {
 protected:
  // The old working folder has to be recorded before the switch, since TearDown returns to it.
  void SetUp() override {
    previous = std::filesystem::current_path();
    dir = support::MakeTempDir("sorvane-moderation-env");
    std::filesystem::current_path(dir);
    setEnv("", "");
  }
  // Leaves the temporary folder before deleting it, so the process never stands in a removed
  // folder, and clears both variables so no value reaches a later test.
  void TearDown() override {
    setEnv("", "");
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
  }
  // An empty argument removes the variable instead of setting it to "", which lets a case write ""
  // for a missing one.
  void setEnv(const std::string& host, const std::string& password) {
    // The first pair fixes the element type as const char* and std::string, so the second can be a
    // bare brace list.
    for (auto [name, value] : {std::pair{"PDS_HOST", host}, {"PDS_ADMIN_PASSWORD", password}}) {
      if (value.empty()) {
        unsetenv(name);
      } else {
        // The final 1 overwrites a value left by the previous case.
        setenv(name, value.c_str(), 1);
      }
    }
  }

  std::filesystem::path previous, dir;
};

TEST_F(CredentialsTest, TheFileIsReadWhenEitherVariableIsMissing) {
  // getPDSCredentials takes no path; it finds this file because SetUp made dir the working folder.
  support::WriteFile(dir / "pds.env", "PDS_HOST=http://file\nPDS_ADMIN_PASSWORD=file-admin\n");
  struct Case {
    std::string envHost, envPassword;
    publish::PdsSettings want;
  };
  const std::vector<Case> cases = {
      {"http://env", "env-admin", {"http://env", "env-admin"}},  // complete: the file is not read
      {"http://env", "", {"http://file", "file-admin"}},         // the file's host replaces the environment's
      {"", "env-admin", {"http://file", "file-admin"}},
      {"", "", {"http://file", "file-admin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envHost + "|" + c.envPassword);
    setEnv(c.envHost, c.envPassword);
    const publish::PdsSettings got = getPDSCredentials();
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.adminPassword, c.want.adminPassword);
  }
}

// With no pds.env in the folder, a lone host is kept and the password stays empty, which
// hasAdminAccess reports as no access.
TEST_F(CredentialsTest, WithoutTheFileTheEnvironmentStands) {
  setEnv("http://env", "");
  const publish::PdsSettings got = getPDSCredentials();
  EXPECT_EQ(got.host, "http://env");
  EXPECT_EQ(got.adminPassword, "");
  EXPECT_FALSE(got.hasAdminAccess());
}

}  // namespace
}  // namespace moderation
