#pragma once

#include "http/http_message.h"

#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "node/crawler.h"
#include "http/router.h"

namespace web {

// The dashboard's sign-in, when it is configured: its public routes, registered before all
// others and never guarded, and the guard that wraps the handler of every guarded route (the
// dashboard page and the API) once, at registration.
struct SignInRoute {
  std::string path;
  Handler handler;
  Lane lane = Lane::Request;
};
struct SignIn {
  std::vector<SignInRoute> routes;
  std::function<Handler(Handler)> guard;
};

// The route table. /healthz and /readyz always exist; without sign-in only they, "/" and "/static/" do: the guarded routes are
// then not registered at all, and the root handler answers them with 404.
void registerRoutes(Router& router, core::Crawler& c, const SignIn* signIn);

// Requests that no other pattern claims, chosen by the Host header's name (its port dropped):
// the short-link host (or its localhost variant) → the short-link redirect, whatever the path;
// "/" on the service domain (or its localhost variant) → the public accounts directory; any
// other "/" → 302 to /dashboard; the rest 404 "404 page not found".
void handleRoot(core::Crawler& c, const common::Request& req, common::Response& res);

}  // namespace web
