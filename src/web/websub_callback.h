#pragma once

#include "http/http_message.h"
#include "node/crawler.h"
#include "websub/subscriber.h"

namespace web {

// /websub/<id>, the subscriptions' callback: a hub's verification of intent (GET) and its
// content distribution (POST). Public: ids of the wrong form are answered 404 without the
// database, a known id costs one primary-key read, and a distribution whose signature does
// not verify is refused (403) before anything reads its body. Without WebSub (no config) 404.
void handleWebSubCallback(core::Crawler& c, const websub::SubscriberConfig* config, const common::Request& req,
                          common::Response& res);

}  // namespace web
