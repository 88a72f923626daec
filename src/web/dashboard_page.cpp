/*
 * Turns one statistics snapshot into the dashboard's HTML and serves it. The handler takes a copy
 * of the cached statistics, the renderer puts them as text under the names the template uses, and
 * the mustache engine fills the page. Numbers stay plain digits until the template's comma
 * sections format them. An error from either step travels back as a Result and becomes a 500
 * reply, and the page is set on the response only once it is complete.
 */
#include "web/dashboard_page.h"

#include "http/http_reply.h"
#include "http/page_policy.h"
#include "stats/stats_loop.h"
#include "web/templates.h"

namespace web {

namespace {

// The name in each pair of braces must match a key set in renderDashboard: mustache renders an
// unknown name as nothing, so a misspelt one leaves an empty card and no error. Each count sits
// inside a comma section, which receives the digits and formats them. Scripts and styles must stay
// in files under /static/, because the policy set in handleDashboard makes browsers refuse inline
// ones. Raising the number after ?v= changes the address of a file, so browsers stop using the
// copy they cached under the old one. The raw string ends at the first )HTML" it contains.
const std::string kDashboardPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Sorvane Feed Crawler</title>
    <link rel="icon" href="/static/favicon.svg" type="image/svg+xml">
    <link rel="stylesheet" href="/static/dashboard.css?v=118">
    <script src="/static/dashboard.js?v=122" defer></script>
</head>
<body>
    <header class="top">
        <h1>Sorvane</h1>
        <nav aria-label="Views">
            <a href="#" data-view="">Overview</a>
            <a href="#publish=candidates" data-view="publish" data-value="candidates">Candidates</a>
            <a href="#publish=approved" data-view="publish" data-value="approved">Approved</a>
            <a href="#publish=denied" data-view="publish" data-value="denied">Denied</a>
            <button type="button" id="helpBtn" class="help-btn" aria-label="Keyboard shortcuts">?</button>
            <button type="button" id="signOutBtn" class="sign-out-btn">Sign out</button>
        </nav>
    </header>
    <main id="main">
    <form class="card input-row" id="searchForm" role="search">
        <button type="button" id="clearBtn" aria-label="Clear search" title="Clear search">&times;</button>
        <label for="searchInput" class="visually-hidden">Search domains and feeds</label>
        <input type="search" id="searchInput" placeholder="Search domains and feeds... (press /)" autocomplete="off">
        <button type="submit" id="searchBtn" aria-label="Search" title="Search">&#8629;</button>
    </form>
    <section class="card" id="outputCard" aria-live="polite">
        <div id="output"></div>
    </section>
    <section id="topSection" aria-label="Counts">
        <h2>Domains</h2>
        <div class="grid">
            <button type="button" class="card clickable" data-filter="domain" data-status="all">
                <span class="stat-value" id="totalDomains">{{#comma}}{{TotalDomains}}{{/comma}}</span>
                <span class="stat-label">All</span>
            </button>
            <button type="button" class="card clickable" data-filter="domain" data-status="pass">
                <span class="stat-value status-pass" id="passDomains">{{#comma}}{{PassDomains}}{{/comma}}</span>
                <span class="stat-label">Pass</span>
            </button>
            <button type="button" class="card clickable" data-filter="domain" data-status="skip">
                <span class="stat-value status-skip" id="skipDomains">{{#comma}}{{SkipDomains}}{{/comma}}</span>
                <span class="stat-label">Skip</span>
            </button>
            <button type="button" class="card clickable" data-filter="domain" data-status="hold">
                <span class="stat-value status-hold" id="holdDomains">{{#comma}}{{HoldDomains}}{{/comma}}</span>
                <span class="stat-label">Hold</span>
            </button>
            <button type="button" class="card clickable" data-filter="domain" data-status="dead">
                <span class="stat-value status-dead" id="deadDomains">{{#comma}}{{DeadDomains}}{{/comma}}</span>
                <span class="stat-label">Dead</span>
            </button>
            <div class="card">
                <div class="stat-value" id="livenessRate">{{#comma}}{{LivenessRate}}{{/comma}}</div>
                <div class="stat-label">liveness/min</div>
            </div>
            <div class="card">
                <div class="stat-value" id="crawlRate">{{#comma}}{{CrawlRate}}{{/comma}}</div>
                <div class="stat-label">crawls/min</div>
            </div>
            <div class="card">
                <div class="stat-value" id="checkRate">{{#comma}}{{CheckRate}}{{/comma}}</div>
                <div class="stat-label">checks/min</div>
            </div>
        </div>

        <h2>Feeds</h2>
        <div class="grid">
            <button type="button" class="card clickable" data-filter="feed" data-status="all">
                <span class="stat-value" id="totalFeeds">{{#comma}}{{TotalFeeds}}{{/comma}}</span>
                <span class="stat-label">All</span>
            </button>
            <button type="button" class="card clickable" data-filter="feed" data-status="pass">
                <span class="stat-value status-pass" id="passFeeds">{{#comma}}{{PassFeeds}}{{/comma}}</span>
                <span class="stat-label">Pass</span>
            </button>
            <button type="button" class="card clickable" data-filter="feed" data-status="skip">
                <span class="stat-value status-skip" id="skipFeeds">{{#comma}}{{SkipFeeds}}{{/comma}}</span>
                <span class="stat-label">Skip</span>
            </button>
            <button type="button" class="card clickable" data-filter="feed" data-status="hold">
                <span class="stat-value status-hold" id="holdFeeds">{{#comma}}{{HoldFeeds}}{{/comma}}</span>
                <span class="stat-label">Hold</span>
            </button>
            <button type="button" class="card clickable" data-filter="feed" data-status="dead">
                <span class="stat-value status-dead" id="deadFeeds">{{#comma}}{{DeadFeeds}}{{/comma}}</span>
                <span class="stat-label">Dead</span>
            </button>
            <button type="button" class="card clickable" data-filter="feed" data-type="empty">
                <span class="stat-value" id="emptyFeeds">{{#comma}}{{EmptyFeeds}}{{/comma}}</span>
                <span class="stat-label">Empty</span>
            </button>
            <button type="button" class="card clickable" data-filter="feed" data-type="rss">
                <span class="stat-value" id="rssFeeds">{{#comma}}{{RSSFeeds}}{{/comma}}</span>
                <span class="stat-label">RSS</span>
            </button>
            <button type="button" class="card clickable" data-filter="feed" data-type="atom">
                <span class="stat-value" id="atomFeeds">{{#comma}}{{AtomFeeds}}{{/comma}}</span>
                <span class="stat-label">Atom</span>
            </button>
            <button type="button" class="card clickable" data-filter="feed" data-type="json">
                <span class="stat-value" id="jsonFeeds">{{#comma}}{{JSONFeeds}}{{/comma}}</span>
                <span class="stat-label">JSON</span>
            </button>
            <button type="button" class="card clickable" data-filter="feed" data-type="unknown">
                <span class="stat-value" id="unknownFeeds">{{#comma}}{{UnknownFeeds}}{{/comma}}</span>
                <span class="stat-label">Unknown</span>
            </button>
        </div>

    </section>
    </main>
    <footer>
        <div id="updatedAt">Last updated: {{UpdatedAt}}</div>
        <div class="version">v189</div>
    </footer>
    <div id="shortcutHelp" class="help" role="dialog" aria-labelledby="shortcutTitle" hidden>
        <h2 id="shortcutTitle">Keyboard shortcuts</h2>
        <dl id="shortcutList"></dl>
        <button type="button" id="helpClose" class="action">Close</button>
    </div>
</body>
</html>
)HTML";

}  // namespace

// Works on the given snapshot alone, without the crawler or the database, so the same statistics
// give the same figures on the page.
common::Result<std::string> renderDashboard(const core::DashboardStats& s) {
  kainjow::mustache::data data;
  // The strings are the template's placeholder names, so a new card needs an entry here as well as
  // its markup. Counts and rates share int64_t so that one loop can handle them all. The two
  // totals are sums over every stored status, including one that has no card, so All can be larger
  // than Pass, Skip, Hold and Dead together: 5, 3, 1 and 1 with 2 rows of another status show 12,
  // not 10.
  const std::pair<const char*, int64_t> counts[] = {
      {"TotalDomains", s.TotalDomains}, {"PassDomains", s.PassDomains},   {"SkipDomains", s.SkipDomains},
      {"HoldDomains", s.HoldDomains},   {"DeadDomains", s.DeadDomains},   {"LivenessRate", s.LivenessRate},
      {"CrawlRate", s.CrawlRate},       {"CheckRate", s.CheckRate},       {"TotalFeeds", s.TotalFeeds},
      {"PassFeeds", s.PassFeeds},       {"SkipFeeds", s.SkipFeeds},       {"HoldFeeds", s.HoldFeeds},
      {"DeadFeeds", s.DeadFeeds},       {"EmptyFeeds", s.EmptyFeeds},     {"RSSFeeds", s.RSSFeeds},
      {"AtomFeeds", s.AtomFeeds},       {"JSONFeeds", s.JSONFeeds},       {"UnknownFeeds", s.UnknownFeeds},
  };
  // Values go in as decimal text without separators, 1234567 as "1234567", because grouping is the
  // template's part. A count of zero becomes "0" and is therefore still shown.
  for (auto [name, value] : counts) data.set(name, std::to_string(value));
  // This is the time the statistics were computed, not the time of the request, so a page served
  // while updates are failing shows how old its figures are.
  data.set("UpdatedAt", common::FormatWallClock(s.UpdatedAt, "%Y-%m-%d %H:%M:%S"));
  // Has to run before renderPage, since the comma sections are looked up in this same data.
  // Mustache skips a section whose name is missing, and the number inside it would vanish with it.
  addTemplateFunctions(data);
  return renderPage("dashboard", kDashboardPage, data);
}

// Runs no statistics query of its own: the cost of a request is copying the snapshot and rendering
// the template.
void handleDashboard(core::Crawler& c, const common::Request&, common::Response& res) {
  // Returns a copy of the cached snapshot, so a newer one published during rendering cannot mix
  // its figures into this page. Until the first snapshot is published the copy holds zero counts
  // and the current time, so a fresh process shows a page of zeros instead of an error.
  auto stats = GetDashboardStats(c);
  if (!stats) return common::httpError(res, 500, stats.error());
  // Rendered in full before the response is touched, so a template error gives a clean 500 reply
  // and never half a page.
  auto page = renderDashboard(*stats);
  if (!page) return common::httpError(res, 500, page.error());
  res.status = 200;
  // The page runs only its own script and style sheet and is never framed by another page.
  common::setPagePolicy(res, "default-src 'self'; script-src 'self'; style-src 'self'");
  // The page is moved into the response to spare a copy of the whole HTML; it must not be read
  // after this.
  res.set_content(std::move(*page), "text/html; charset=utf-8");
}

}  // namespace web
