/*
 * Checks how long a session lasts, when a new one is handed out and how its id travels in a
 * cookie. The store reads time through a callback into a hand-moved clock, so expiry is tested to
 * the millisecond without sleeping. The middleware test passes the id through a whole round:
 * store, handler, Set-Cookie, then back in a Cookie header.
 */
#include "web/session.hpp"

#include <gtest/gtest.h>

namespace veyra::web {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  SessionStore::Clock fn() {
    return [this] { return now; };
  }
};

TEST(SessionStore, SessionLivesSixtySecondsAfterItsLastUse) {
  FakeClock clock;
  SessionStore store(clock.fn());
  bool created = false;
  auto s = store.open("", &created);
  ASSERT_TRUE(created);
  s->set("target", "42");

  // One millisecond short of the limit.
  clock.now += 59999ms;
  auto again = store.open(s->id, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(again, s);

  // Refreshed by that use: 60 s from now, not from the start, ends it.
  clock.now += 59999ms;
  EXPECT_EQ(store.open(s->id, &created), s);
  EXPECT_FALSE(created);

  // Exactly 60 s idle already counts as expired.
  clock.now += 60s;
  auto fresh = store.open(s->id, &created);
  EXPECT_TRUE(created);
  EXPECT_NE(fresh->id, s->id);
  EXPECT_FALSE(fresh->get("target"));
  // The expired session was removed from the store, not just passed over.
  EXPECT_EQ(store.size(), 1u);
}

TEST(SessionStore, UnknownIdGetsANewSession) {
  FakeClock clock;
  SessionStore store(clock.fn());
  bool created = false;
  auto s = store.open("forged-id", &created);
  EXPECT_TRUE(created);
  // An id the store did not issue is not adopted, so a client cannot choose its own.
  EXPECT_NE(s->id, "forged-id");
  EXPECT_EQ(s->id.size(), 32u);
}

TEST(SessionStore, MiddlewareSetsTheCookieOnlyForNewSessions) {
  FakeClock clock;
  auto store = std::make_shared<SessionStore>(clock.fn());
  Router router;
  std::string seen;
  router.group({sessions(store)}).handle("*", "/veyra-auto-login", [&](Exchange& x) { seen = x.session->id; });

  Request first{"GET", "/veyra-auto-login", {}, {}, "127.0.0.1"};
  Reply r1;
  Exchange x1{first, r1};
  ASSERT_TRUE(router.dispatch(x1));
  ASSERT_EQ(r1.headers.count("Set-Cookie"), 1u);
  EXPECT_EQ(r1.headers["Set-Cookie"], "veyra-session=" + seen + "; Path=/; HttpOnly");

  Request second{"POST", "/veyra-auto-login", {{"Cookie", "a=b; veyra-session=" + seen}}, {}, "127.0.0.1"};
  Reply r2;
  Exchange x2{second, r2};
  std::string firstId = seen;
  // The session cookie is second in the header, and finding it must not set it again.
  ASSERT_TRUE(router.dispatch(x2));
  EXPECT_EQ(seen, firstId);
  EXPECT_EQ(r2.headers.count("Set-Cookie"), 0u);
}

TEST(Cookies, FindsTheNamedValue) {
  EXPECT_EQ(cookieValue("veyra-session=abc", "veyra-session"), "abc");
  EXPECT_EQ(cookieValue("x=1; veyra-session=abc; y=2", "veyra-session"), "abc");
  // The name has to match whole, not as the tail of a longer one.
  EXPECT_EQ(cookieValue("xveyra-session=abc", "veyra-session"), "");
  EXPECT_EQ(cookieValue("", "veyra-session"), "");
}

}  // namespace
}  // namespace veyra::web
