#include "web/dashboard_page.h"

#include "web/dashboard.h"
#include "common/http_reply.h"
#include "web/templates.h"

namespace web {

namespace {

const std::string kDashboardPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Sorvane Feed Crawler</title>
    <link rel="stylesheet" href="/static/dashboard.css?v=116">
    <script src="/static/dashboard.js?v=120" defer></script>
</head>
<body>
    <div id="topSection">
        <h2>Domains</h2>
        <div class="grid">
            <div class="card clickable" data-filter="domain" data-status="all">
                <div class="stat-value" id="totalDomains">{{#comma}}{{TotalDomains}}{{/comma}}</div>
                <div class="stat-label">All</div>
            </div>
            <div class="card clickable" data-filter="domain" data-status="pass">
                <div class="stat-value status-pass" id="passDomains">{{#comma}}{{PassDomains}}{{/comma}}</div>
                <div class="stat-label">Pass</div>
            </div>
            <div class="card clickable" data-filter="domain" data-status="skip">
                <div class="stat-value status-skip" id="skipDomains">{{#comma}}{{SkipDomains}}{{/comma}}</div>
                <div class="stat-label">Skip</div>
            </div>
            <div class="card clickable" data-filter="domain" data-status="hold">
                <div class="stat-value status-hold" id="holdDomains">{{#comma}}{{HoldDomains}}{{/comma}}</div>
                <div class="stat-label">Hold</div>
            </div>
            <div class="card clickable" data-filter="domain" data-status="dead">
                <div class="stat-value status-dead" id="deadDomains">{{#comma}}{{DeadDomains}}{{/comma}}</div>
                <div class="stat-label">Dead</div>
            </div>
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
            <div class="card clickable" data-filter="feed" data-status="all">
                <div class="stat-value" id="totalFeeds">{{#comma}}{{TotalFeeds}}{{/comma}}</div>
                <div class="stat-label">All</div>
            </div>
            <div class="card clickable" data-filter="feed" data-status="pass">
                <div class="stat-value status-pass" id="passFeeds">{{#comma}}{{PassFeeds}}{{/comma}}</div>
                <div class="stat-label">Pass</div>
            </div>
            <div class="card clickable" data-filter="feed" data-status="skip">
                <div class="stat-value status-skip" id="skipFeeds">{{#comma}}{{SkipFeeds}}{{/comma}}</div>
                <div class="stat-label">Skip</div>
            </div>
            <div class="card clickable" data-filter="feed" data-status="hold">
                <div class="stat-value status-hold" id="holdFeeds">{{#comma}}{{HoldFeeds}}{{/comma}}</div>
                <div class="stat-label">Hold</div>
            </div>
            <div class="card clickable" data-filter="feed" data-status="dead">
                <div class="stat-value status-dead" id="deadFeeds">{{#comma}}{{DeadFeeds}}{{/comma}}</div>
                <div class="stat-label">Dead</div>
            </div>
            <div class="card clickable" data-filter="feed" data-type="empty">
                <div class="stat-value" id="emptyFeeds">{{#comma}}{{EmptyFeeds}}{{/comma}}</div>
                <div class="stat-label">Empty</div>
            </div>
            <div class="card clickable" data-filter="feed" data-type="rss">
                <div class="stat-value" id="rssFeeds">{{#comma}}{{RSSFeeds}}{{/comma}}</div>
                <div class="stat-label">RSS</div>
            </div>
            <div class="card clickable" data-filter="feed" data-type="atom">
                <div class="stat-value" id="atomFeeds">{{#comma}}{{AtomFeeds}}{{/comma}}</div>
                <div class="stat-label">Atom</div>
            </div>
            <div class="card clickable" data-filter="feed" data-type="json">
                <div class="stat-value" id="jsonFeeds">{{#comma}}{{JSONFeeds}}{{/comma}}</div>
                <div class="stat-label">JSON</div>
            </div>
            <div class="card clickable" data-filter="feed" data-type="unknown">
                <div class="stat-value" id="unknownFeeds">{{#comma}}{{UnknownFeeds}}{{/comma}}</div>
                <div class="stat-label">Unknown</div>
            </div>
        </div>

        <div class="card input-row" id="inputCard">
            <button type="button" id="clearBtn" title="Clear search">&times;</button>
            <input type="text" id="searchInput" placeholder="Search domains and feeds..." autocomplete="off">
            <button type="button" id="searchBtn" title="Search">&#8629;</button>
        </div>
    </div>

    <div id="topSectionSpacer"></div>
    <div class="card" id="outputCard">
        <div id="output"></div>
    </div>

    <div class="version">v188</div>
    <div id="updatedAt">Last updated: {{UpdatedAt}}</div>
</body>
</html>
)HTML";

}  // namespace

common::Result<std::string> renderDashboard(const core::DashboardStats& s) {
  kainjow::mustache::data data;
  const std::pair<const char*, int64_t> counts[] = {
      {"TotalDomains", s.TotalDomains}, {"PassDomains", s.PassDomains},   {"SkipDomains", s.SkipDomains},
      {"HoldDomains", s.HoldDomains},   {"DeadDomains", s.DeadDomains},   {"LivenessRate", s.LivenessRate},
      {"CrawlRate", s.CrawlRate},       {"CheckRate", s.CheckRate},       {"TotalFeeds", s.TotalFeeds},
      {"PassFeeds", s.PassFeeds},       {"SkipFeeds", s.SkipFeeds},       {"HoldFeeds", s.HoldFeeds},
      {"DeadFeeds", s.DeadFeeds},       {"EmptyFeeds", s.EmptyFeeds},     {"RSSFeeds", s.RSSFeeds},
      {"AtomFeeds", s.AtomFeeds},       {"JSONFeeds", s.JSONFeeds},       {"UnknownFeeds", s.UnknownFeeds},
  };
  for (auto [name, value] : counts) data.set(name, std::to_string(value));
  data.set("UpdatedAt", common::FormatWallClock(s.UpdatedAt, "%Y-%m-%d %H:%M:%S"));
  addTemplateFunctions(data);
  return renderPage("dashboard", kDashboardPage, data);
}

void handleDashboard(core::Crawler& c, const common::Request&, common::Response& res) {
  auto stats = GetDashboardStats(c);
  if (!stats) return common::httpError(res, 500, stats.error().message);
  auto page = renderDashboard(*stats);
  if (!page) return common::httpError(res, 500, page.error().message);
  res.status = 200;
  // The page runs only its own script and style sheet and is never framed by another page.
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'; base-uri 'none'; "
                 "frame-ancestors 'none'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_content(std::move(*page), "text/html; charset=utf-8");
}

}  // namespace web
