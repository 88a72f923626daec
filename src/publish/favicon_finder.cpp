#include "publish/favicon_finder.h"

#include <gumbo.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "common/settings.h"
#include "common/text.h"
#include "urls/url.h"

namespace publish {

namespace {

// Splits at HTML white space. The words are views into `text`, and runs of spaces give no empty
// words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  const std::string_view space = " \t\n\r\f";
  for (std::size_t start = text.find_first_not_of(space); start != std::string_view::npos;
       start = text.find_first_not_of(space, start)) {
    // The last word has no space after it, so the npos result is cut down to the text's end.
    std::size_t end = std::min(text.find_first_of(space, start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// A missing attribute and an empty one both come back empty, so callers treat them alike.
std::string_view attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&element.attributes, name);
  return a ? std::string_view(a->value) : std::string_view();
}

// Whole words are compared: "shortcut icon" qualifies, "mask-icon" does not.
bool isIconRel(std::string_view rel) {
  for (std::string_view word : words(rel)) {
    std::string w = common::AsciiLower(word);
    if (w == "icon" || w == "apple-touch-icon" || w == "apple-touch-icon-precomposed") return true;
  }
  return false;
}

// "32x32" → 32, 32; of "16x16 32x32" the widest; anything else (such as "any") leaves 0 × 0.
void readSizes(std::string_view sizes, Icon& icon) {
  for (std::string_view word : words(sizes)) {
    std::size_t x = word.find_first_of("xX");
    if (x == std::string_view::npos) continue;
    int width = 0;
    int height = 0;
    auto w = std::from_chars(word.data(), word.data() + x, width);
    auto h = std::from_chars(word.data() + x + 1, word.data() + word.size(), height);
    // Both numbers must fill their side of the "x" completely. "32x" and "32x32px" are skipped, as
    // is a number too large for an int.
    if (w.ec != std::errc() || w.ptr != word.data() + x || h.ec != std::errc() || h.ptr != word.data() + word.size()) {
      continue;
    }
    // Starting from 0, this also turns away zero and negative widths. Height follows the chosen
    // width, so the two come from the same word.
    if (width > icon.width) {
      icon.width = width;
      icon.height = height;
    }
  }
}

std::string mimeTypeFromExtension(std::string_view url) {
  // Query and fragment are cut off first, so "/logo.PNG?v=2" still gives "image/png".
  std::string path = common::AsciiLower(url.substr(0, url.find_first_of("?#")));
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".ico")) return "image/x-icon";
  if (path.ends_with(".jpg") || path.ends_with(".jpeg")) return "image/jpeg";
  if (path.ends_with(".gif")) return "image/gif";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".webp")) return "image/webp";
  return {};
}

bool isWebURL(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// The elements of the tree in document order. A stack rather than recursion, as a page may
// nest elements deeper than the thread's stack allows.
std::vector<const GumboElement*> elementsOf(const GumboNode* root) {
  std::vector<const GumboElement*> out;
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    // Only these two node types keep their data in v.element; text and comments have no children
    // to visit.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    out.push_back(&node->v.element);
    const GumboVector& children = node->v.element.children;
    // Children go on the stack last to first, so the first is popped next and document order
    // holds.
    for (unsigned i = children.length; i > 0; --i) pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
  return out;
}

struct DestroyOutput {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// Whether the site answers for the icon itself; soft-404 pages come back as text.
bool siteServes(const polite::PoliteClient& client, const std::string& url) {
  common::http::Request request;
  request.url = url;
  request.maxBody = 1;  // the answer is enough, not the icon
  auto response = client.Do(request);
  return response && response->status == 200 && !common::AsciiLower(response->header("Content-Type")).starts_with("text/");
}

}  // namespace

std::vector<Icon> declaredIcons(std::string_view html, std::string_view pageURL) {
  std::unique_ptr<GumboOutput, DestroyOutput> output(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  std::vector<const GumboElement*> elements = elementsOf(output->root);

  // The first base element with an address sets where the page's references start from.
  std::string base(pageURL);
  // This pass is finished before any link is read, because a base element may stand after links
  // that depend on it.
  for (const GumboElement* element : elements) {
    if (element->tag != GUMBO_TAG_BASE) continue;
    if (std::string_view href = attribute(*element, "href"); !href.empty()) {
      base = urls::makeAbsoluteURL(href, pageURL);
      break;
    }
  }

  std::vector<Icon> icons;
  for (const GumboElement* element : elements) {
    if (element->tag != GUMBO_TAG_LINK || !isIconRel(attribute(*element, "rel"))) continue;
    std::string_view href = attribute(*element, "href");
    if (href.empty()) continue;
    Icon icon;
    icon.url = urls::makeAbsoluteURL(href, base);
    // Drops icons that cannot be fetched over HTTP, such as "data:" addresses.
    if (!isWebURL(icon.url)) continue;
    // Of icons with the same absolute address the first stays, with its own type and size.
    if (std::ranges::any_of(icons, [&](const Icon& seen) { return seen.url == icon.url; })) continue;
    icon.mimeType = common::AsciiLower(attribute(*element, "type"));
    // The declared type wins; the extension is asked only when there is none, and the type may
    // still end up empty.
    if (icon.mimeType.empty()) icon.mimeType = mimeTypeFromExtension(icon.url);
    readSizes(attribute(*element, "sizes"), icon);
    icons.push_back(std::move(icon));
  }
  return icons;
}

common::Result<std::vector<Icon>> findIcons(const polite::PoliteClient& client, std::string_view pageURL,
                                            UnknownSizes unknownSizes) {
  common::http::Request request;
  request.url = std::string(pageURL);
  request.maxBody = common::Settings::Get().maxPageBytes;
  auto page = client.Do(request);
  if (!page) return std::unexpected(page.error());
  if (page->status != 200) return common::failStatus(page->status, "HTTP " + std::to_string(page->status));
  const std::string& at = page->url.empty() ? request.url : page->url;

  std::vector<Icon> icons = declaredIcons(page->body, at);
  if (unknownSizes == UnknownSizes::LeaveOut) {
    std::erase_if(icons, [](const Icon& icon) { return icon.width == 0; });
    return icons;
  }
  std::string conventional = urls::makeAbsoluteURL("/favicon.ico", at);
  bool declared = std::ranges::any_of(icons, [&](const Icon& icon) { return icon.url == conventional; });
  if (!declared && isWebURL(conventional) && siteServes(client, conventional)) {
    icons.push_back(Icon{conventional, "image/x-icon", 0, 0});
  }
  return icons;
}

}  // namespace publish
