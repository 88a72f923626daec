/*
 * Splits a URL through a libcurl handle that lives only for the call, copying each part into its
 * own string.
 */
#include "urls/url_parts.h"

#include <curl/curl.h>

namespace urls {

std::string UrlParts::origin() const {
  if (host.empty()) return {};
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

UrlParts parseUrl(std::string_view url) {
  UrlParts parts;
  CURLU* u = curl_url();
  auto part = [u](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, which, &text, 0) == CURLUE_OK && text) out = text;
    // libcurl allocates the text, so it is freed once copied; curl_free accepts null.
    curl_free(text);
    return out;
  };
  // The flag admits schemes libcurl cannot transfer, and the std::string copy supplies the
  // terminating zero a string_view may lack.
  if (u && curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    parts.host = part(CURLUPART_HOST);
    if (!parts.host.empty()) {
      parts.scheme = part(CURLUPART_SCHEME);
      parts.port = part(CURLUPART_PORT);
      parts.pathAndQuery = part(CURLUPART_PATH);
      if (parts.pathAndQuery.empty()) parts.pathAndQuery = "/";
      if (std::string query = part(CURLUPART_QUERY); !query.empty()) parts.pathAndQuery += "?" + query;
    }
  }
  curl_url_cleanup(u);
  return parts;
}

}  // namespace urls
