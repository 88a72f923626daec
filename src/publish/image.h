#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/http_client.h"
#include "polite/polite_client.h"
#include "publish/favicon_finder.h"
#include "pds/pds_client.h"

// Pictures for posts and feed accounts: a site's icon and pictures fetched from the web, made
// small enough for the PDS and uploaded as blobs.
namespace publish {

// Longest picture or icon read; a longer one is cut there and so does not decode.
constexpr std::size_t kMaxImageRead = 20 << 20;

// What a picture is uploaded for; each use has the largest side it is shown at.
enum class ImageUse { CardThumbnail, Avatar };

// A picture ready for uploadBlob: within the PDS's blob limit, with the size it has.
struct PreparedImage {
  std::string data;
  std::string mimeType;
  int width = 0;
  int height = 0;
};

// The picture in data made fit for use. The bytes decide what it is, never the type it was
// served as: what does not decode as JPEG, PNG, GIF, WebP or ICO (its largest entry) is no
// picture. A JPEG or PNG within the use's size and 1,000,000 bytes goes as it is; any other
// is scaled into the size and encoded as JPEG, smaller still until it fits the limit.
std::optional<PreparedImage> prepareImage(std::string_view data, ImageUse use);

// An uploaded picture and the size it was uploaded at.
struct ImageUploadResult {
  BlobRef Blob;
  int Width = 1;
  int Height = 1;
};

// Fetches the picture at imageURL (after upgradeImageURL) with the publisher's client in its
// turn at the host gate, read
// up to kMaxImageRead, makes it fit for use (prepareImage) and uploads it to the session's
// account. None on any failure, which is not reported: the post or profile then goes
// without the picture.
std::optional<ImageUploadResult> fetchAndUploadImageWithDimensions(const Publisher& publisher, polite::HostGate& hosts,
                                                                   const PDSSession& session,
                                                                   std::string_view imageURL,
                                                                   ImageUse use = ImageUse::CardThumbnail);

// A larger rendition's URL for pictures of the image server that serves them in fixed widths.
std::string upgradeImageURL(std::string_view imageURL);

// The best-scoring icon of the site, else its first icon that is no share picture, else the
// favicon service's URL for its host; empty when siteURL is empty or not a URL. The page is
// loaded with the publisher's client.
std::string FetchFavicon(const Publisher& publisher, polite::HostGate& hosts, std::string_view siteURL);
// Whether the address is on the server of FAVICON_SERVICE_URL: the operator's choice, fetched
// without the destination guard, unlike the icons that sites name.
bool isFaviconService(std::string_view url);
// The scoring behind FetchFavicon: the chosen icon's URL, empty when no icon qualifies.
std::string chooseFaviconURL(const std::vector<Icon>& icons);

struct IconBytes {
  std::string data;
  std::string mimeType;
  std::string url;  // where it was fetched
};

// The site's icon made fit for an avatar (prepareImage): of its icons of known size the PNG
// and JPEG ones first, then the others, then the favicon service; an icon that cannot be
// fetched or is no picture gives way to the next. Fails with the service's error, or
// "favicon service: not a picture", when the service gives none either. Every request takes
// its turn at the host gate.
common::Result<IconBytes> FetchFaviconBytes(polite::HostGate& hosts, std::string_view siteURL);
// GET iconURL; the MIME type is the reply's, else guessed from the URL. Non-200 fails "HTTP %d".
common::Result<IconBytes> fetchIconBytes(const polite::PoliteClient& client, std::string_view iconURL);

}  // namespace publish
