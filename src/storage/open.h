#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "storage/db.h"

namespace storage {

// The connection string: the argument when non-empty, else DATABASE_URL, else one built
// from DB_HOST, DB_PORT, DB_USER, DB_NAME and DB_PASSWORD (or DB_PASSWORD_FILE).
common::Result<std::string> ResolveConnectionString(const std::string& connString);

// Opens the pool, pings the server, runs the schema and the migrations, and starts the
// one-time ANALYZE in the background.
common::Result<std::shared_ptr<DB>> OpenDatabase(const std::string& connString);

}  // namespace storage
