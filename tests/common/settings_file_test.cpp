// The one reading of settings files (pds.env, oauth.env) and of a setting: the environment
// first, then the file.
#include "common/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/printed.h"

namespace common {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;

TEST(SettingsFile, LinesAreReadByOneSetOfRules) {
  struct Case {
    std::string name;
    std::string text;
    Values want;
  };
  const std::vector<Case> cases = {
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"blanks around the line, the key and the value", "  A = 1  \n\tB\t=\ttwo\t", {{"A", "1"}, {"B", "two"}}},
      {"CRLF line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"comments, empty lines, lines without =", "# A=1\n  # B=2\n\n   \nC\n", {}},
      {"a # inside a value stays", "A=p#ss # not a comment\n", {{"A", "p#ss # not a comment"}}},
      {"the first = splits", "A=a=b==c\n", {{"A", "a=b==c"}}},
      {"surrounding quotes go", "A=\"with space \"\nB='single'\nC=\"\"\n", {{"A", "with space "}, {"B", "single"}, {"C", ""}}},
      {"unmatched or inner quotes stay", "A=\"open\nB=it's\nC='a\"\nD={\"k\":\"v\"}\n",
       {{"A", "\"open"}, {"B", "it's"}, {"C", "'a\""}, {"D", "{\"k\":\"v\"}"}}},
      {"a later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"an empty value", "A=\n", {{"A", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSettingsFile(c.text), c.want) << c.name;
}

// Run in a folder of its own; the variable is this test's.
TEST(Setting, TheEnvironmentFirstThenTheFile) {
  const std::filesystem::path dir = support::MakeTempDir("sorvane-setting");
  const std::string file = (dir / "test.env").string();
  support::WriteFile(file, "# the file\nSORVANE_TEST_SETTING = 'from file'\nSORVANE_TEST_EMPTY=\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  unsetenv("SORVANE_TEST_SETTING");
  EXPECT_EQ(Setting("SORVANE_TEST_SETTING", file), "from file");
  setenv("SORVANE_TEST_SETTING", "", 1);  // empty counts as unset
  EXPECT_EQ(Setting("SORVANE_TEST_SETTING", file), "from file");
  setenv("SORVANE_TEST_SETTING", "from env", 1);
  EXPECT_EQ(Setting("SORVANE_TEST_SETTING", file), "from env");
  unsetenv("SORVANE_TEST_SETTING");
  EXPECT_EQ(Setting("SORVANE_TEST_EMPTY", file), "");
  EXPECT_EQ(Setting("SORVANE_TEST_SETTING", (dir / "missing.env").string()), "");

  // The file holds secrets: one others may read is named, and read all the same.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  std::string value;
  const std::string out = support::printedBy([&] { value = Setting("SORVANE_TEST_SETTING", file); });
  EXPECT_EQ(value, "from file");
  EXPECT_NE(out.find("is readable by group or others (mode 0644)"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace common
