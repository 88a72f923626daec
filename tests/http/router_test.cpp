/*
 * Checks path cleaning, path escaping and the choice of route. The routing test calls `dispatch`
 * directly, with no network, and `answer` folds the result into one string, so redirects and
 * bodies compare alike.
 */
#include <gtest/gtest.h>

#include "http/router.h"

namespace {

TEST(CleanPath, ResolvesDotsAndSlashes) {
  // A trailing slash survives cleaning, so "/a/b/../" gives "/a/" while "/a/b/.." gives "/a". Dots
  // above the root are dropped, and "..." is an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"a/b", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/static/../secret.txt", "/secret.txt"},
      {"/a/...", "/a/..."},
  };
  for (auto [path, clean] : cases) EXPECT_EQ(web::cleanPath(path), clean) << path;
}

TEST(EscapePath, KeepsPathCharactersOnly) {
  // Escaping works on UTF-8 bytes, so the one letter ü becomes %C3%BC.
  EXPECT_EQ(web::escapePath("/a b/ü?#%x:@!"), "/a%20b/%C3%BC%3F%23%25x:@!");
}

std::string answer(const web::Router& router, const std::string& path) {
  common::Request req;
  req.method = "GET";
  req.path = path;
  req.target = path;
  common::Response res;
  router.dispatch(req, res);
  // A Location header takes the place of the body, so a redirect reads as "301 /a/".
  return std::to_string(res.status) + " " + (res.has_header("Location") ? res.get_header_value("Location") : res.body);
}

TEST(Router, ExactPathsThenTheLongestSubtree) {
  web::Router router;
  auto says = [](std::string text) {
    return [text](const common::Request&, common::Response& res) {
      res.status = 200;
      res.body = text;
    };
  };
  router.handle("/a/", says("a-tree"));
  router.handle("/a/b/", says("ab-tree"));
  router.handle("/a/b/c", says("abc"));
  router.handle("/x", says("x"));

  EXPECT_EQ(answer(router, "/a/"), "200 a-tree");
  EXPECT_EQ(answer(router, "/a/z"), "200 a-tree");
  EXPECT_EQ(answer(router, "/a/b/z"), "200 ab-tree");
  EXPECT_EQ(answer(router, "/a/b/c"), "200 abc");
  // "/a/b/c" was registered without a final slash and matches only exactly, so the longest
  // subtree, "/a/b/", answers.
  EXPECT_EQ(answer(router, "/a/b/c/"), "200 ab-tree");
  EXPECT_EQ(answer(router, "/x"), "200 x");
  EXPECT_EQ(answer(router, "/x/"), "404 404 page not found\n");  // no catch-all registered
  // Only "/a/" is registered, so the bare name is redirected to it.
  EXPECT_EQ(answer(router, "/a"), "301 /a/");
  EXPECT_EQ(answer(router, "/a/b"), "301 /a/b/");
  EXPECT_EQ(answer(router, "/a/./b/c"), "301 /a/b/c");
  // The path is cleaned before matching: ".." removes "a b", leaving "/x".
  EXPECT_EQ(answer(router, "/x/a b/.."), "301 /x");

  // Added last to show the same "/x/" go from 404 to the catch-all.
  router.handle("/", says("root"));
  EXPECT_EQ(answer(router, "/x/"), "200 root");
  EXPECT_EQ(answer(router, "/anything"), "200 root");
}

}  // namespace
