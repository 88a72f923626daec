#pragma once

#include <filesystem>
#include <string>

#include "http/router.h"

namespace web {

// The handler of a subtree pattern (`prefix`, e.g. "/static/") that serves the files below
// `root` as a platform file server does: the rest of the path names the file; its content
// goes out with a type from its extension or its first bytes, Last-Modified and an ETag;
// If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since and If-Range are honoured
// (304, 412); Range asks for one or several byte ranges (206, multipart/byteranges for
// several, 416 when none can be served). A directory shows its index.html; one without it, a
// missing file and any path through a symbolic link are 404 "404 page not found". No path
// leaves `root`: ".." segments are resolved before the file is looked up and cannot climb
// above it, and no link below `root` is followed.
Handler StaticFiles(std::filesystem::path root, std::string prefix);

}  // namespace web
