/*
 * Renders templates from a small in-memory tree, then the real console templates, and compares the
 * text or the error message. renderPage replaces a slot with its value as JSON and an include with
 * the named part, and returns an error instead of a half-filled page. The small tree holds both
 * well-formed and broken templates, so each failure has its own entry.
 */
#include "web/page.hpp"

#include <gtest/gtest.h>

namespace veyra::web {
namespace {

// Braces around spaced words or around nothing are ordinary text and must survive. An include may
// have spaces around the part's name or none.
const PackedFile kPages[] = {
    {"p.tpl", "text/plain", "<script>const v = {{v}}; const w = {{w}};</script> {{ not a slot }} {{}}"},
    {"i.tpl", "text/plain", "<script>f({{v}}, {{> part/a.json}}, {{>part/a.json }});</script>"},
    {"part/a.json", "text/plain", "{\"tpl\": \"{{v}} ${x}\"}"},
    {"bad.tpl", "text/plain", "a {{> part/none.json}}"},
    {"open.tpl", "text/plain", "a {{> part/a.json"},
};

TEST(Page, SlotsTakeScriptSafeJson) {
  codec::Json values{{"v", "</script><b>&\u2028"}, {"w", true}};
  auto page = renderPage(kPages, "p.tpl", values);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(*page,
            R"(<script>const v = "\u003c/script\u003e\u003cb\u003e\u0026\u2028"; const w = true;</script> {{ not a slot }} {{}})");
}

TEST(Page, MissingTemplateOrValueIsAnError) {
  auto none = renderPage(kPages, "q.tpl", codec::Json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "template q.tpl not found");
  // v is supplied, so the error must name w, the slot that is still without a value.
  auto partial = renderPage(kPages, "p.tpl", codec::Json{{"v", 1}});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "template p.tpl: no value for w");
}

TEST(Page, IncludesStandAsWritten) {
  auto page = renderPage(kPages, "i.tpl", codec::Json{{"v", 1}});
  ASSERT_TRUE(page) << page.error().message();
  // The part's own braces are not slots: it is not scanned.
  EXPECT_EQ(*page, R"(<script>f(1, {"tpl": "{{v}} ${x}"}, {"tpl": "{{v}} ${x}"});</script>)");
  auto missing = renderPage(kPages, "bad.tpl", codec::Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "template bad.tpl: no part part/none.json");
  // The part exists, so the missing closing braces alone cause this error.
  auto open = renderPage(kPages, "open.tpl", codec::Json::object());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "template open.tpl: unclosed include");
}

// Every console page renders with the values its handler passes, carries
// the common frame and leaves no slot or include behind.
TEST(Page, TheConsolePagesRender) {
  struct Case {
    const char* page;
    codec::Json values;
  };
  const Case cases[] = {
      {"dashboard.tpl", {{"name", "状态"}, {"alert", false}}},
      {"user.tpl", {{"name", "用户"}, {"alert", true}}},
      {"asset.tpl", {{"name", "资产"}, {"alert", false}}},
      {"connector.tpl", {{"name", "连接器"}, {"alert", false}}},
      {"rule.tpl", {{"name", "规则"}, {"alert", true}}},
      {"webrule.tpl", {{"name", "WEB资产对接规则库"}, {"alert", false}, {"UserAddr", "veyra.local:51922"}}},
  };
  for (const auto& c : cases) {
    auto page = renderPage(templateTree(), c.page, c.values);
    ASSERT_TRUE(page) << c.page << ": " << page.error().message();
    EXPECT_NE(page->find("/resource/sdk/sdk.js"), std::string::npos) << c.page;
    EXPECT_NE(page->find("\"to\": \"/webrule\""), std::string::npos) << c.page << ": no toolbar";
    EXPECT_NE(page->find("get:/rule/apply"), std::string::npos) << c.page << ": no apply alert";
    // The name is searched for in its escaped, quoted form, because that is how a slot writes it.
    EXPECT_NE(page->find(scriptSafeJson(c.values["name"])), std::string::npos) << c.page;
    EXPECT_EQ(page->find("{{"), std::string::npos) << c.page << ": a slot or include is left";
  }
}

}  // namespace
}  // namespace veyra::web
