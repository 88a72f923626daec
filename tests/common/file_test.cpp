#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/paths.h"
#include "support/printed.h"

namespace common {
namespace {

// A secrets file others may read is named with its mode once, and read all the same.
TEST(ReadSecretsFile, FileOthersMayReadIsNamedOnceAndStillRead) {
  const std::filesystem::path dir = support::MakeTempDir("sorvane-secrets");
  struct Case {
    const char* name;
    mode_t mode;
    std::string warning;  // "" for none
  };
  const Case cases[] = {
      {"owner.env", 0600, ""},
      {"owner-ro.env", 0400, ""},
      {"group.env", 0640, "(mode 0640)"},
      {"world.env", 0604, "(mode 0604)"},
      {"all.env", 0644, "(mode 0644)"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    support::WriteFile(path, "KEY=value\n");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    Result<std::string> read;
    std::string out = support::printedBy([&] { read = ReadSecretsFile(path); });
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, "KEY=value\n") << c.name;
    if (c.warning.empty()) {
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_EQ(out, "Warning: " + path + " is readable by group or others " + c.warning +
                         "; it holds secrets: chmod 600 it\n");
    }
    // Read again (as pds.env is, on every manual call): no second line.
    EXPECT_EQ(support::printedBy([&] { (void)ReadSecretsFile(path); }), "") << c.name;
  }
  EXPECT_FALSE(ReadSecretsFile((dir / "missing.env").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace common
