/*
 * Turns the collected accounts into the directory's HTML and writes the Content-Security-Policy
 * that goes with it. Rendering flattens each account into a card of strings and flags and fills
 * one fixed template with them. The policy is derived from the same template text, before any
 * value is inserted, which works because the inline style sheet and script hold no placeholders;
 * adding one there would make the policy describe a different text from the one sent. Searching
 * happens in the browser on the text of the cards and sends no request.
 */
#include <kainjow/mustache.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "http/page_policy.h"
#include "common/settings.h"
#include "web/accounts_directory.h"
#include "web/templates.h"

namespace web {

namespace {

// Every {{value}} is HTML-escaped by the template; addresses are also put in URL form first
// (see urlAttribute), and nothing is inserted into the style sheet or the script.
const std::string kDirectoryPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Sorvane - News Feed Directory</title>
    <link rel="icon" href="/static/favicon.svg" type="image/svg+xml">
    <style>
        * { box-sizing: border-box; }
        body {
            margin: 0;
            background: #0b0b0e;
            color: #e4e4ea;
            font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
            line-height: 1.4;
        }
        .container { max-width: 760px; margin: 0 auto; padding: 40px 16px 48px; }
        header { text-align: center; margin-bottom: 28px; }
        h1 { margin: 0; font-size: 2.4em; color: #ffffff; letter-spacing: 0.02em; }
        .tagline { margin: 6px 0 0; color: #9898a6; font-size: 1.05em; }
        .count { margin: 16px 0 20px; color: #b8b8c4; }
        #visibleCount { color: #4da3ff; font-weight: 600; }
        #searchInput {
            width: 100%;
            padding: 12px 22px;
            border: 1px solid #2a2a33;
            border-radius: 999px;
            background: #16161c;
            color: #e4e4ea;
            font-size: 1em;
            outline: none;
        }
        #searchInput:focus { border-color: #4da3ff; }
        #accountsList { display: flex; flex-direction: column; gap: 12px; }
        .account {
            display: flex;
            align-items: center;
            gap: 16px;
            padding: 16px;
            background: #15151b;
            border: 1px solid #24242d;
            border-radius: 14px;
            transition: border-color 0.15s, background 0.15s;
        }
        .account:hover { border-color: #4da3ff; background: #1a1a22; }
        .avatar { flex: none; width: 60px; height: 60px; border-radius: 50%; object-fit: cover; background: #24242d; }
        .avatar-placeholder {
            display: flex;
            align-items: center;
            justify-content: center;
            color: #ffffff;
            font-size: 1.6em;
            font-weight: 600;
            text-transform: uppercase;
            background: linear-gradient(135deg, #2b5cff, #7a3cff);
        }
        .info { flex: 1; min-width: 0; }
        .name, .handle, .description { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
        .name { color: #ffffff; font-weight: 600; font-size: 1.05em; }
        .handle { color: #9a9aa8; font-size: 0.9em; }
        .description { margin-top: 4px; color: #c2c2cc; font-size: 0.92em; }
        .view {
            flex: none;
            padding: 8px 22px;
            border-radius: 999px;
            background: #1d6fe0;
            color: #ffffff;
            font-weight: 600;
            font-size: 0.9em;
            text-decoration: none;
        }
        .view:hover { background: #3a86f0; }
        .empty, #noResults { text-align: center; color: #9a9aa8; padding: 32px 0; }
        footer { padding: 0 16px 48px; text-align: center; color: #9a9aa8; font-size: 0.92em; }
        :focus-visible { outline: 3px solid #ffd33d; outline-offset: 2px; }
        /* Underlined: its colour alone would not set it apart from the footer's text. */
        footer a { color: #4da3ff; text-decoration: underline; }
        @media (max-width: 600px) {
            .account { flex-wrap: wrap; }
            .view { width: 100%; text-align: center; }
        }
    </style>
</head>
<body>
    <main class="container">
        <header>
            <h1>Sorvane</h1>
            <p class="tagline">Curated news feeds on Bluesky</p>
            <p class="count"><span id="visibleCount">{{Count}}</span> feeds available</p>
            <input type="text" id="searchInput" placeholder="Search feeds..." autocomplete="off" aria-label="Search feeds">
        </header>
        <div id="accountsList">
{{#Accounts}}
            <div class="account">
                {{#HasAvatar}}<img class="avatar" src="{{AvatarUrl}}" alt="{{DisplayName}}">{{/HasAvatar}}{{^HasAvatar}}<div class="avatar avatar-placeholder">{{Initial}}</div>{{/HasAvatar}}
                <div class="info">
                    <div class="name">{{Name}}</div>
                    <div class="handle">@{{Handle}}</div>
                    {{#HasDescription}}<div class="description">{{Description}}</div>{{/HasDescription}}
                </div>
                <a class="view" href="{{ProfileUrl}}" target="_blank" rel="noopener">View</a>
            </div>
{{/Accounts}}
{{^Accounts}}
            <p class="empty">No feeds available yet.</p>
{{/Accounts}}
        </div>
        <p id="noResults" hidden>No feeds match your search.</p>
    </main>
    <footer>
        Follow <a href="{{ServiceProfileUrl}}" target="_blank" rel="noopener">@{{ServiceDomain}}</a> for updates
    </footer>
    <script>
        (function () {
            var input = document.getElementById('searchInput');
            var visibleCount = document.getElementById('visibleCount');
            var noResults = document.getElementById('noResults');
            var cards = document.querySelectorAll('#accountsList .account');
            input.addEventListener('input', function () {
                var query = input.value.toLowerCase().trim();
                var shown = 0;
                cards.forEach(function (card) {
                    var match = card.textContent.toLowerCase().indexOf(query) !== -1;
                    card.style.display = match ? '' : 'none';
                    if (match) shown++;
                });
                visibleCount.textContent = shown;
                noResults.hidden = !(shown === 0 && query !== '');
            });
        })();
    </script>
</body>
</html>
)HTML";

// An address as it may stand in an attribute: every byte that is neither unreserved nor a
// URL delimiter (spaces, quotes, angle brackets, non-ASCII) percent-encoded, "%" kept.
std::string urlAttribute(std::string_view url) {
  // Quotes, parentheses, angle brackets and the backslash are absent, so they get encoded. "%" is
  // kept so that an address already encoded is not encoded twice: "%20" stays "%20" and does not
  // become "%2520". "&" passes here and is left to the template's HTML escaping.
  static constexpr std::string_view kKept = "-._~!#$&*+,/:;=?@[]%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: where char is signed, 0xC3 would be negative and the shift below
  // would give a negative index into kHex.
  for (unsigned char ch : url) {
    // Spelled out as ASCII ranges, so the result does not depend on the locale as isalnum would.
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (alnum || kKept.find(char(ch)) != std::string_view::npos) {
      out += char(ch);
    } else {
      out += '%';
      // The high four bits come first, then the low four. A space (0x20) becomes "%20", and "é",
      // two bytes in UTF-8, becomes "%C3%A9".
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    }
  }
  return out;
}

// The origin of the PDS address, where the avatars come from; "" when it holds what cannot
// stand in a policy.
std::string originOf(std::string_view url) {
  // An address without "://" has no origin to name and yields "".
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  // The search for the path starts after the "://". For an https address that is at 5, so it
  // starts at 8; starting earlier would stop at one of the scheme's own slashes. With no further
  // slash, find gives npos and the whole text is the origin. A port stays part of it.
  std::string_view origin = url.substr(0, url.find('/', scheme + 3));
  // In a policy a space separates sources, ";" ends a directive and "," ends the whole policy, so
  // an origin holding one of them would change the meaning of what follows. For such a host only
  // the image source is dropped: its accounts are still listed, but the browser refuses their
  // avatars.
  return origin.find_first_of(" \t;,'\"") == std::string_view::npos ? std::string(origin) : "";
}

}  // namespace

std::string accountsDirectoryPolicy(const std::vector<std::string>& pdsBases) {
  // Computed on the first call and kept, since the template never changes while the program runs.
  // The initialisation of a local static is thread-safe, so concurrent first requests are fine.
  static const std::string inlineParts = common::inlineSources(kDirectoryPage);
  // 'self' covers the icon, which the page loads from its own host under /static/.
  std::string images = "img-src 'self'";
  // Each usable origin is appended after a space, so two hosts give one directive with three
  // sources. A base without a usable origin adds nothing.
  for (const std::string& base : pdsBases)
    if (const std::string origin = originOf(base); !origin.empty()) images += " " + origin;
  // default-src 'none' refuses whatever no other directive allows. A new kind of resource in the
  // template, such as a font or a fetch call in the script, therefore needs its own directive here
  // or the browser blocks it.
  return "default-src 'none'; " + images + "; " + inlineParts;
}

common::Result<std::string> renderAccountsDirectory(const std::vector<PDSAccount>& accounts) {
  const auto& settings = common::Settings::Get();
  kainjow::mustache::list cards;
  for (const PDSAccount& a : accounts) {
    kainjow::mustache::data card;
    card.set("Handle", a.Handle);
    // Used for the image's alt text only. It may be empty; the visible name beside the picture
    // comes from Name, which falls back to the handle.
    card.set("DisplayName", a.DisplayName);
    card.set("Name", a.DisplayName.empty() ? a.Handle : a.DisplayName);
    // One byte, which is one letter in an ASCII handle; the style sheet shows it in upper case.
    // substr(0, 1) of an empty handle gives "" and does not throw.
    card.set("Initial", a.Handle.substr(0, 1));
    // The template's sections test this flag, not the address: true gives the image, false the
    // placeholder with the initial. HasDescription works the same way, so an empty description
    // leaves no blank line.
    card.set("HasAvatar", !a.Avatar.empty());
    // Encoded first, HTML-escaped by the template afterwards. The "&" between the DID and the CID
    // is thus written as an entity, which the browser turns back before loading the image.
    card.set("AvatarUrl", urlAttribute(a.Avatar));
    card.set("HasDescription", !a.Description.empty());
    card.set("Description", a.Description);
    card.set("ProfileUrl", urlAttribute(settings.bskyProfileUrl + a.Handle));
    cards.push_back(std::move(card));
  }
  kainjow::mustache::data data;
  // The number shown before any search; the script overwrites it with the count of matching cards.
  data.set("Count", std::to_string(accounts.size()));
  // An empty list renders the inverted section, the "No feeds available yet." line. The cards are
  // moved away here and must not be used afterwards.
  data.set("Accounts", std::move(cards));
  data.set("ServiceDomain", settings.serviceDomain);
  data.set("ServiceProfileUrl", urlAttribute(settings.bskyProfileUrl + settings.serviceDomain));
  return renderPage("directory", kDirectoryPage, data);
}

}  // namespace web
