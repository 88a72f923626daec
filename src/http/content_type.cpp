/*
 * Picks a Content-Type in two stages: a known file extension decides at once, and only otherwise
 * is the content examined. That examination runs from the most specific test to the least: binary
 * signatures, WebP, HTML openings, XML, then a scan for bytes that text does not contain. The
 * first match wins, so the order of the steps is part of the result.
 */
#include "http/content_type.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/text.h"

namespace web {

namespace {

// Keys need the dot and lower-case letters, since they are compared exactly with a lower-cased
// extension.
constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// The entry with NUL bytes needs its explicit length: as a plain literal it would end at the first
// NUL and become an empty signature, which every content starts with.
constexpr std::pair<std::string_view, std::string_view> kBySignature[] = {
    {"%PDF-", "application/pdf"},
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\xff\xd8\xff", "image/jpeg"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"wOF2", "font/woff2"},
    {"wOFF", "font/woff"},
    {"\x1f\x8b\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"\xef\xbb\xbf", "text/plain; charset=utf-8"},
    {"\xfe\xff", "text/plain; charset=utf-16be"},
    {"\xff\xfe", "text/plain; charset=utf-16le"},
};

// Openings that mark an HTML document when a space or ">" follows them (letters in any case).
constexpr std::string_view kHtmlOpenings[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                              "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                              "<BODY", "<BR", "<P", "<!--"};

// Only `text` is upper-cased, so `opening` must already be in upper case. The following byte must
// exist and end the name: "<br>" does not match "<B", because "r" follows, but does match "<BR".
bool opensWith(std::string_view text, std::string_view opening) {
  if (text.size() <= opening.size()) return false;
  for (size_t i = 0; i < opening.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(opening[i])) return false;
  }
  char next = text[opening.size()];
  return next == ' ' || next == '>';
}

// Bytes that never occur in text.
bool binary(unsigned char ch) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) pass, as does everything from
  // 0x20 up, including the bytes of multi-byte UTF-8.
  return ch <= 0x08 || ch == 0x0b || (ch >= 0x0e && ch <= 0x1a) || (ch >= 0x1c && ch <= 0x1f);
}

}  // namespace

std::string ContentTypeFor(std::string_view fileName, std::string_view head) {
  size_t dot = fileName.rfind('.');
  // A slash after the last dot means the dot belongs to a directory, as in "v1.2/readme", and the
  // name has no extension.
  if (dot != std::string_view::npos && fileName.find('/', dot) == std::string_view::npos) {
    std::string extension = common::AsciiLower(fileName.substr(dot));
    for (auto [known, type] : kByExtension) {
      if (known == extension) return std::string(type);
    }
  }

  head = head.substr(0, 512);
  for (auto [signature, type] : kBySignature) {
    if (head.starts_with(signature)) return std::string(type);
  }
  // Bytes 4 to 7 may hold anything. The size check covers the 8 + 6 bytes compared.
  if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
  // For an empty or all-blank head the search gives npos; min turns that into the head's size, so
  // substr yields an empty text instead of throwing.
  std::string_view text = head.substr(std::min(head.size(), head.find_first_not_of("\t\n\x0c\r ")));
  for (auto opening : kHtmlOpenings) {
    if (opensWith(text, opening)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Empty content has no binary byte and so counts as plain text.
  if (std::none_of(head.begin(), head.end(), [](char ch) { return binary(static_cast<unsigned char>(ch)); }))
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace web
