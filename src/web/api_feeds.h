#pragma once

#include "http/http_message.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "node/crawler.h"

// The dashboard's feed endpoints: one feed's details and items, the feed lists, the
// languages of all feeds and the manual check. Parameters come from the query string;
// errors are plain text (400 for a missing parameter, 404 "feed not found", 500 with the
// database's text).
namespace web {

// /api/feedInfo?url=: the feed stored under exactly that URL (no normalization), with its
// stored items counted now. Keys in camel case; every key but `url` left out when empty.
void handleAPIFeedInfo(core::Crawler& c, const common::Request& req, common::Response& res);

// /api/feedItems?url=&limit=: the feed's newest items (undated first) as Item records; [] when none.
void handleAPIFeedItems(core::Crawler& c, const common::Request& req, common::Response& res);

// /api/feedsByStatus?status=&limit=&offset=: feeds with that check status in URL order; null when none.
void handleAPIFeedsByStatus(storage::DB& db, const common::Request& req, common::Response& res);

// /api/feeds?publish_status=&limit=&offset=: all feeds, or those with that publish status,
// in URL order; null when none.
void handleAPIFeeds(storage::DB& db, const common::Request& req, common::Response& res);

// /api/checkFeed?url=&force=: runs one check of the feed now (force "true" drops the stored
// validators first) and replies with the outcome and the feed's 20 newest items. This is
// how a held feed gets back into the schedule.
void handleAPICheckFeed(core::Crawler& c, const common::Request& req, common::Response& res);

// /api/languages: feeds counted per language, NULL or empty as "unknown", most first; null when no feeds.
void handleAPILanguages(storage::DB& db, const common::Request& req, common::Response& res);

// The feed view of /api/filter: {"data": feeds in URL order or null, "type": "feeds"}, with
// each non-empty argument as a condition (feed tld, source_host, check status, language
// among `languages`, where "unknown" stands for none).
void filterFeeds(core::Crawler& c, common::Response& res, std::string_view tld, std::string_view domain,
                 std::string_view status, const std::vector<std::string>& languages, int64_t limit, int64_t offset);

}  // namespace web
