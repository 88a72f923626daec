// Pictures fetched from the web for upload: bounded reads, made fit by prepareImage.
#include "common/settings.h"
#include "publish/image.h"

namespace publish {

namespace {

void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
  if (std::size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

std::optional<PreparedImage> fetchImageForUpload(const polite::PoliteClient& client, std::string_view imageURL,
                                                 ImageUse use) {
  common::http::Request request;
  request.url = upgradeImageURL(imageURL);
  request.maxBody = kMaxImageRead;
  // A site's icon may be the favicon service's picture of it.
  request.operatorEndpoint = isFaviconService(request.url);
  auto response = client.Do(request);
  if (!response || response->status != 200) return std::nullopt;
  return prepareImage(response->body, use);
}

}  // namespace

// Asks the image server for its larger rendition: "/standard/240/" and "/standard/480/" become
// "/standard/800/". Other paths, and URLs that do not contain the configured host, come back
// unchanged.
std::string upgradeImageURL(std::string_view imageURL) {
  std::string url(imageURL);
  if (url.find(common::Settings::Get().imageServerHost) == std::string::npos) return url;
  replaceFirst(url, "/standard/240/", "/standard/800/");
  replaceFirst(url, "/standard/480/", "/standard/800/");
  return url;
}

std::optional<ImageUploadResult> fetchAndUploadImageWithDimensions(const Publisher& publisher, polite::HostGate& hosts,
                                                                   const PDSSession& session,
                                                                   std::string_view imageURL, ImageUse use) {
  std::optional<PreparedImage> image = fetchImageForUpload(polite::PoliteClient{publisher.httpClient, hosts}, imageURL, use);
  if (!image) return std::nullopt;
  common::Result<BlobRef> blob = publisher.UploadBlob(session, image->data, image->mimeType);
  if (!blob) return std::nullopt;
  return ImageUploadResult{std::move(*blob), image->width, image->height};
}

}  // namespace publish
