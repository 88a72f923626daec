// The PDS the accounts directory and the manual endpoints call is the one the publish loop
// and the moderation actions read: PDS_HOST from the environment, else pds.env.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "pds/pds_settings.h"
#include "support/paths.h"
#include "web/api_publish.h"

namespace {

TEST(ConfiguredPdsHost, IsThePublishSettingsHost) {
  const std::filesystem::path previous = std::filesystem::current_path();
  const std::filesystem::path dir = support::MakeTempDir("sorvane-pds-host");
  std::filesystem::current_path(dir);
  support::WriteFile(dir / "pds.env", "# local\n  PDS_HOST = \"http://from-file\"\n");
  ASSERT_EQ(::chmod((dir / "pds.env").c_str(), 0600), 0);
  unsetenv("PDS_HOST");
  EXPECT_EQ(web::configuredPdsHost(), "http://from-file");
  EXPECT_EQ(publish::ReadPdsSettings().host, "http://from-file");
  setenv("PDS_HOST", "http://from-env", 1);
  EXPECT_EQ(web::configuredPdsHost(), "http://from-env");
  EXPECT_EQ(publish::ReadPdsSettings().host, "http://from-env");
  unsetenv("PDS_HOST");
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}

}  // namespace
