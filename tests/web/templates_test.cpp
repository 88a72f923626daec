/*
 * Tests the number helpers for pages first as plain functions, then as sections of a rendered
 * template, where they work on the rendered text. The last test checks the error of a template
 * that does not parse.
 */
#include <gtest/gtest.h>

#include "web/templates.h"

namespace {

// The whole text must be an integer with at most a minus sign; the 20-digit number does not fit 64
// bits and gives 0 as well.
TEST(CommaFunction, GroupsIntegersAndGivesZeroForAnythingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"},          {"999", "999"},   {"1000", "1,000"},   {"-1234", "-1,234"}, {"1234567", "1,234,567"},
      {"-999", "-999"},    {"text", "0"},    {"", "0"},           {"12.5", "0"},       {"12abc", "0"},
      {"--5", "0"},        {"+5", "0"},      {"99999999999999999999", "0"},
  };
  for (auto [value, shown] : cases) EXPECT_EQ(web::comma(value), shown) << value;
}

TEST(PctFunction, ShareInPercentAndZeroWithoutABase) {
  EXPECT_EQ(web::pct(1, 4), 25.0);
  EXPECT_EQ(web::pct(1, 3), 100.0 / 3);
  EXPECT_EQ(web::pct(5, 0), 0.0);
  EXPECT_EQ(web::pct(0, 0), 0.0);
  EXPECT_EQ(web::pct(-1, 2), -50.0);
}

// The functions as a page uses them: applied to what their section renders.
std::string render(const std::string& text, kainjow::mustache::data data) {
  // The data comes by value, so the functions added here stay out of the caller's copy.
  web::addTemplateFunctions(data);
  auto page = web::renderPage("test", text, data);
  EXPECT_TRUE(page) << page.error().message;
  return page.value_or("");
}

TEST(PageTemplates, FunctionsAndEscapingInARenderedPage) {
  kainjow::mustache::data data;
  data.set("n", "-1234");
  data.set("word", "<b>");
  data.set("a", "1");
  data.set("b", "0");
  data.set("c", "8");
  EXPECT_EQ(render("{{#comma}}{{n}}{{/comma}} {{#comma}}{{word}}{{/comma}}", data), "-1,234 0");
  // The section renders to "1 8" before pct sees it: 100 * 1 / 8 = 12.5.
  EXPECT_EQ(render("{{#pct}}{{a}} {{b}}{{/pct}}|{{#pct}}{{a}} {{c}}{{/pct}}", data), "0|12.5");
  EXPECT_EQ(render("<p title=\"{{word}}\">{{word}}</p>", data), "<p title=\"&lt;b&gt;\">&lt;b&gt;</p>");
}

TEST(PageTemplates, AParseFailureNamesTheTemplate) {
  auto page = web::renderPage("dashboard", "<p>{{#open}}never closed</p>", {});
  ASSERT_FALSE(page);
  // Only the start of the message is fixed.
  EXPECT_EQ(page.error().message.rfind("template: dashboard: ", 0), 0u) << page.error().message;
}

}  // namespace
