#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "polite/polite_client.h"

// The favicon finder: the icons a site declares in its page, with what the page says about
// their type and size, plus the conventional /favicon.ico.
namespace publish {

struct Icon {
  std::string url;
  std::string mimeType;  // from the link's type, else from the file extension; may be empty
  int width = 0;         // 0 when unknown
  int height = 0;
};

enum class UnknownSizes { Keep, LeaveOut };

// The icons of the page's link elements (rel icon, shortcut icon, apple-touch-icon and its
// precomposed variant) in document order, resolved against the page's base address. Sizes
// come from the sizes attribute; of several sizes the largest is taken, "any" is unknown.
std::vector<Icon> declaredIcons(std::string_view html, std::string_view pageURL);

// Loads pageURL with client (in its turn at the site) and lists its declared icons, then /favicon.ico of the page's
// site when the site serves one and the page did not declare it. Fails when the page cannot
// be loaded. With UnknownSizes::LeaveOut, icons without a known size are left out (and
// /favicon.ico, whose size is never known, is not asked for).
common::Result<std::vector<Icon>> findIcons(const polite::PoliteClient& client, std::string_view pageURL,
                                            UnknownSizes unknownSizes);

}  // namespace publish
