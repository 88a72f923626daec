/*
 * Cuts a link into the text before the host, the host, and the rest, then appends each to the
 * output in turn. Only a non-ASCII host goes through ICU's IDNA conversion; everything else is
 * copied or percent-encoded byte by byte. A link without "://" has no host to find and is encoded
 * whole.
 */
#include "publish/web_uri.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>

namespace publish {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Percent-encodes what no URI holds; inFragment says a "#" has been passed already.
void appendEncoded(std::string& out, std::string_view s, bool inFragment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Keeps an existing escape from being encoded twice: "%41" passes as it is, while the "%" of
    // "100%" becomes "%25".
    const bool escapeStart = c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
    // UTF-8 bytes are encoded one at a time, so "é" (C3 A9) becomes "%C3%A9".
    bool encode = c <= 0x20 || c >= 0x7F || std::string_view("<>\"\\^`{|}").find(char(c)) != std::string_view::npos ||
                  (c == '%' && !escapeStart) || (c == '#' && inFragment);
    if (c == '#') inFragment = true;
    if (!encode) {
      out += char(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

// The host's ASCII form; empty when IDNA refuses it.
std::string asciiHost(std::string_view host) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return {};
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), int32_t(host.size()), out.data(), int32_t(out.size()),
                                           &info, &status);
  uidna_close(idna);
  // ICU reports a rejected name in info.errors while status may still be a success, so both are
  // tested.
  if (U_FAILURE(status) || info.errors != 0) return {};
  out.resize(std::size_t(n));
  return out;
}

}  // namespace

std::string WebURI(std::string_view link) {
  std::string out;
  const std::size_t scheme = link.find("://");
  if (scheme == std::string_view::npos) {
    appendEncoded(out, link, false);
    return out;
  }
  const std::size_t hostStart = scheme + 3;
  const std::size_t authorityEnd = std::min(link.find_first_of("/?#", hostStart), link.size());
  const std::string_view authority = link.substr(hostStart, authorityEnd - hostStart);
  const std::size_t at = authority.rfind('@');
  const std::size_t nameStart = at == std::string_view::npos ? 0 : at + 1;
  // A port follows the last ":" unless that is inside an IPv6 literal.
  std::size_t nameEnd = authority.rfind(':');
  // In "[::1]" a "]" follows the last ":", so the whole authority is the host; in "[::1]:8080"
  // none does, and the host ends there. A ":" before nameStart belongs to the user info.
  if (nameEnd == std::string_view::npos || nameEnd < nameStart || authority.find(']', nameEnd) != std::string_view::npos)
    nameEnd = authority.size();
  const std::string_view host = authority.substr(nameStart, nameEnd - nameStart);

  appendEncoded(out, link.substr(0, hostStart + nameStart), false);
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (std::string idn = ascii ? std::string() : asciiHost(host); !idn.empty()) {
    out += idn;
  } else {
    appendEncoded(out, host, false);
  }
  appendEncoded(out, link.substr(hostStart + nameEnd), false);
  return out;
}

}  // namespace publish
