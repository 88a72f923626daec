// The fleet file: its lines, its faults (told without the passwords) and its reading.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pds/pds_settings.h"

namespace publish {
namespace {

// Checks fleet settings at two levels: ParseFleet on plain text, then ReadPdsSettings on
// environment variables and a real file. The parser tests need no set-up, while the FleetSettings
// fixture clears the variables and supplies a private directory for the file. Variables must be
// set before ReadPdsSettings is called, and a changed variable shows up on the next call. Faults
// come back as text, from the parser as an error and from the settings in fleetError.
TEST(FleetFile, LinesCommentsAndLimits) {
  // One input mixes a comment, a blank line, leading spaces, a leading tab, a CRLF ending and a
  // trailing space, and must still yield three hosts. The 40 is the limit for lines that give
  // none.
  auto fleet = ParseFleet(
      "# the fleet\n\n  https://a.example  pw-a 10\nhttp://127.0.0.1:2583/ pw-b\r\n\thttps://c.example pw-c 250 \n", 40);
  ASSERT_TRUE(fleet) << fleet.error().message;
  ASSERT_EQ(fleet->size(), 3u);
  EXPECT_EQ((*fleet)[0].url, "https://a.example");
  EXPECT_EQ((*fleet)[0].adminPassword, "pw-a");
  EXPECT_EQ((*fleet)[0].accountLimit, 10);
  EXPECT_EQ((*fleet)[1].url, "http://127.0.0.1:2583");  // no trailing slash
  EXPECT_EQ((*fleet)[1].adminPassword, "pw-b");
  EXPECT_EQ((*fleet)[1].accountLimit, 40);  // PDS_ACCOUNT_LIMIT where the line gives none
  EXPECT_EQ((*fleet)[2].accountLimit, 250);
}

TEST(FleetFile, FaultsNameTheLineNotThePassword) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://a.example\n", "line 1: expected URL ADMIN_PASSWORD [ACCOUNT_LIMIT]"},
      {"# x\nhttps://a.example SECRETPW 10 extra\n", "line 2: expected URL ADMIN_PASSWORD [ACCOUNT_LIMIT]"},
      {"a.example SECRETPW\n", "line 1: the URL must begin with https:// or http://"},
      {"https://a.example SECRETPW 0\n", "line 1: ACCOUNT_LIMIT must be a positive whole number"},
      {"https://a.example SECRETPW 1e3\n", "line 1: ACCOUNT_LIMIT must be a positive whole number"},
      {"https://a.example SECRETPW -5\n", "line 1: ACCOUNT_LIMIT must be a positive whole number"},
      {"https://a.example SECRETPW\nhttps://a.example/ SECRETPW2\n", "line 2: the host https://a.example is listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto fleet = ParseFleet(c.text, 100);
    ASSERT_FALSE(fleet);
    EXPECT_EQ(fleet.error().message, c.error);
    // Also catches SECRETPW2, which begins with the same text.
    EXPECT_EQ(fleet.error().message.find("SECRETPW"), std::string::npos);
  }
}

class FleetSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("fleet-settings-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // TearDown leaves the variables alone, so values from an earlier test or from the shell are
    // removed here.
    for (const char* name : {"PDS_HOST", "PDS_ADMIN_PASSWORD", "FEED_PASSWORD", "PDS_FLEET_FILE", "PDS_ACCOUNT_LIMIT"})
      unsetenv(name);
    setenv("FEED_PASSWORD", "feed-pw", 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Returns the path for PDS_FLEET_FILE; every call rewrites the same file. The temporary stream
  // closes at the end of its statement, so the text is on disk before the mode is set. Mode 0600
  // is needed because a file readable by everyone is refused.
  std::string write(const std::string& text) {
    const auto path = dir / "fleet";
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    return path.string();
  }
  std::filesystem::path dir;
};

TEST_F(FleetSettings, FleetFileGivesTheHostsAndAccountLimitTheirDefault) {
  setenv("PDS_ACCOUNT_LIMIT", "7", 1);
  // setenv copies the value, so the temporary string may vanish after this line.
  setenv("PDS_FLEET_FILE", write("https://a.example pw-a\nhttps://b.example pw-b 3\n").c_str(), 1);
  const PdsSettings settings = ReadPdsSettings();
  EXPECT_TRUE(settings.complete());
  ASSERT_EQ(settings.hosts().size(), 2u);
  EXPECT_EQ(settings.hosts()[0].accountLimit, 7);
  EXPECT_EQ(settings.hosts()[1].accountLimit, 3);
  EXPECT_EQ(settings.adminPasswordOf("https://b.example"), "pw-b");
  // An unknown host gives an empty password rather than that of another host.
  EXPECT_EQ(settings.adminPasswordOf("https://elsewhere.example"), "");
}

TEST_F(FleetSettings, WithoutTheFileTheSinglePdsHasTheAccountLimit) {
  setenv("PDS_HOST", "https://one.example", 1);
  setenv("PDS_ADMIN_PASSWORD", "pw", 1);
  PdsSettings settings = ReadPdsSettings();
  ASSERT_EQ(settings.hosts().size(), 1u);
  EXPECT_EQ(settings.hosts()[0].url, "https://one.example");
  // 100 is the limit when PDS_ACCOUNT_LIMIT is unset; the second read below picks up 12.
  EXPECT_EQ(settings.hosts()[0].accountLimit, 100);
  setenv("PDS_ACCOUNT_LIMIT", "12", 1);
  EXPECT_EQ(ReadPdsSettings().hosts()[0].accountLimit, 12);
}

TEST_F(FleetSettings, FleetFileThatCannotBeUsedStopsPublishing) {
  // PDS_HOST stays out of use too: accounts must not go where the operator did not mean.
  setenv("PDS_HOST", "https://one.example", 1);
  setenv("PDS_ADMIN_PASSWORD", "pw", 1);
  for (const std::string& file : {write("https://a.example\n"), (dir / "missing").string(), write("# none\n")}) {
    setenv("PDS_FLEET_FILE", file.c_str(), 1);
    const PdsSettings settings = ReadPdsSettings();
    EXPECT_FALSE(settings.complete()) << file;
    EXPECT_TRUE(settings.fleetError.starts_with("PDS_FLEET_FILE " + file + ": ")) << settings.fleetError;
  }
  const std::string open = write("https://a.example pw-a\n");
  // Has to follow write(), which sets the mode to 0600.
  chmod(open.c_str(), 0644);
  setenv("PDS_FLEET_FILE", open.c_str(), 1);
  EXPECT_EQ(ReadPdsSettings().fleetError,
            "PDS_FLEET_FILE " + open + ": readable by everyone (mode 0644); it holds passwords: chmod 600 it");
  chmod(open.c_str(), 0640);  // readable by the group: named in a warning, used
  EXPECT_TRUE(ReadPdsSettings().complete());
  // With the file out of use, a malformed limit is a fault by itself, even though PDS_HOST and its
  // password are set.
  setenv("PDS_ACCOUNT_LIMIT", "lots", 1);
  unsetenv("PDS_FLEET_FILE");
  EXPECT_EQ(ReadPdsSettings().fleetError, "PDS_ACCOUNT_LIMIT must be a positive whole number");
}

}  // namespace
}  // namespace publish
