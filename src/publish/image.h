#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "publish/favicon_finder.h"
#include "publish/pds_client.h"

// Pictures for posts and feed accounts: a site's icon and pictures fetched from the web, made
// small enough for the PDS and uploaded as blobs.
namespace publish {

// An uploaded picture and the size it was uploaded at (1 × 1 when its header does not tell).
struct ImageUploadResult {
  BlobRef Blob;
  int Width = 1;
  int Height = 1;
};

// Fetches the picture at imageURL (after upgradeImageURL) with the publisher's client, read
// up to 2 MiB, scales it down and re-encodes it as JPEG when it is above the PDS's blob
// limit, and uploads it to the session's account. None on any failure, which is not reported:
// the post or profile then goes without the picture.
std::optional<ImageUploadResult> fetchAndUploadImageWithDimensions(const Publisher& publisher,
                                                                   const PDSSession& session,
                                                                   std::string_view imageURL);

// A larger rendition's URL for pictures of the image server that serves them in fixed widths.
std::string upgradeImageURL(std::string_view imageURL);

// The best-scoring icon of the site, else its first icon that is no share picture, else the
// favicon service's URL for its host; empty when siteURL is empty or not a URL. The page is
// loaded with the publisher's client.
std::string FetchFavicon(const Publisher& publisher, std::string_view siteURL);
// Whether the address is on the server of FAVICON_SERVICE_URL: the operator's choice, fetched
// without the destination guard, unlike the icons that sites name.
bool isFaviconService(std::string_view url);
// The scoring behind FetchFavicon: the chosen icon's URL, empty when no icon qualifies.
std::string chooseFaviconURL(const std::vector<Icon>& icons);

struct IconBytes {
  std::string data;
  std::string mimeType;
};

// The bytes of the site's icon: its PNG and JPEG icons of known size first, then its others,
// then the favicon service, whose error is returned when it fails too.
common::Result<IconBytes> FetchFaviconBytes(std::string_view siteURL);
// GET iconURL; the MIME type is the reply's, else guessed from the URL. Non-200 fails "HTTP %d".
common::Result<IconBytes> fetchIconBytes(const common::http::Client& client, std::string_view iconURL);

}  // namespace publish
