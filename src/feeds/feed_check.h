#pragma once

#include <stop_token>
#include <string>
#include <stop_token>
#include <string_view>

#include "common/error.h"
#include "net/http_client.h"
#include "common/task.h"
#include "polite/host_gate.h"
#include "parse/feed.h"
#include "polite/host_gate.h"

namespace core {
struct Crawler;
}

namespace feeds {

// Picks due feeds every second and checks up to CHECK_CONCURRENCY of them at once; their
// requests wait on the fetch engine, their parsing and database work runs on a few worker
// threads. Returns once `stop` is requested and the checks in flight have ended (or were
// cut short, unrecorded).
void StartCheckLoop(core::Crawler& c, std::stop_token stop = {});

// Fetches a feed with a conditional GET and records the outcome, its schedule and its items.
// True when a 200 reply was read and processed; an error when the body could not be read or
// no address variant answered.
// The fetch goes through the host gate: with `permit` (the check loop's) at once, without
// one after waiting for the host's turn. No request of it runs past `deadline` (the end of
// the loop's claim, so that no other node checks the feed or its site while it runs).
using CheckDeadline = std::chrono::steady_clock::time_point;
common::Task<common::Result<bool>> checkFeedTask(core::Crawler& c, Feed feed, polite::HostGate::Permit permit = {},
                                                 CheckDeadline deadline = CheckDeadline::max());
// The same on the calling thread (the manual check, tests).
common::Result<bool> CheckFeed(core::Crawler& c, Feed feed, polite::HostGate::Permit permit = {});

// A crawled page that is itself a feed: stored with its items, unless already known.
void processFeed(core::Crawler& c, std::string_view feedURL, std::string_view sourceHost, std::string_view body,
                 const common::http::Headers& headers);

// A document a hub pushed for the stored feed: parsed and its items stored as a check's are
// (and so published as theirs are), without a request. The feed's record, validators and
// schedule stay as they are, since a pushed document may hold only the new entries. The
// items stored, or why none could be.
common::Result<std::size_t> ReceivePushedDocument(core::Crawler& c, std::string_view feedURL, std::string_view body,
                                                  std::string_view contentType);

// A feed link found on a page: stored, due at once, unless already known; true when it was new.
common::Result<bool> addFeed(core::Crawler& c, std::string_view feedURL, std::string_view feedType, std::string_view sourceHost,
             std::string_view sourceURL);

}  // namespace feeds
