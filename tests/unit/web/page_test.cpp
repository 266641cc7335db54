#include "web/page.hpp"

#include <gtest/gtest.h>

namespace veyra::web {
namespace {

const PackedFile kPages[] = {
    {"p.tpl", "text/plain", "<script>const v = {{v}}; const w = {{w}};</script> {{ not a slot }} {{}}"},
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
  auto partial = renderPage(kPages, "p.tpl", codec::Json{{"v", 1}});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "template p.tpl: no value for w");
}

TEST(Page, TheUserPageHasItsSlots) {
  auto page = renderPage(templateTree(), "user.tpl", codec::Json{{"name", "用户"}, {"alert", false}});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_NE(page->find(R"("name": "用户", "alert": false)"), std::string::npos) << *page;
}

}  // namespace
}  // namespace veyra::web
