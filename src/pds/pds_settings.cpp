#include "pds/pds_settings.h"

#include "common/settings_file.h"

namespace publish {

PdsSettings ReadPdsSettings() {
  using common::kPdsFile;
  return PdsSettings{common::Setting("PDS_HOST", kPdsFile), common::Setting("PDS_ADMIN_PASSWORD", kPdsFile),
                     common::Setting("FEED_PASSWORD", kPdsFile)};
}

}  // namespace publish
