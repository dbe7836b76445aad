// The web-session store's bounds: what a session keeps of a request's variables, and how many
// bytes all sessions hold together.
#include <string>

#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "magic_fixture.h"

namespace tarvo::test {
namespace {

using Store = WebSessionStore;
using WebSessionStoreTest = MagicTest;

// What a variable costs in the store.
std::size_t cost(const std::string& name, const std::string& value) {
  return name.size() + value.size() + Store::kEntryBytes;
}

TEST_F(WebSessionStoreTest, KeepsNoLargeValueAndAtMostTheSessionBound) {
  Store& store = Store::instance();
  const std::string large(Store::kMaxVariableBytes, 'x');
  store.store("big", {{"body", large}, {"email", "a@b.c"}, {"password", "secret"}});
  const auto saved = store.find("big");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(*saved, (Store::Variables{{"email", "a@b.c"}}));
  EXPECT_EQ(store.bytes(), std::string("big").size() + Store::kEntryBytes + cost("email", "a@b.c"));

  // Many variables that fit one by one: those in name order until the session's bytes are spent.
  Store::Variables many;
  const std::string value(1000, 'v');
  for (int i = 100; i < 300; ++i) many["f" + std::to_string(i)] = value;
  store.store("many", many);
  const auto kept = store.find("many");
  ASSERT_NE(kept, nullptr);
  const std::size_t each = cost("f100", value);
  const std::size_t fit =
      (Store::kMaxSessionBytes - std::string("many").size() - Store::kEntryBytes) / each;
  EXPECT_EQ(kept->size(), fit);
  EXPECT_EQ(kept->begin()->first, "f100");
  EXPECT_EQ(kept->rbegin()->first, "f" + std::to_string(100 + fit - 1));

  // Storing a session again replaces its bytes rather than adding to them.
  const std::size_t before = store.bytes();
  store.store("many", many);
  EXPECT_EQ(store.bytes(), before);
  store.store("many", {});
  EXPECT_EQ(store.bytes(), before - fit * each);
}

TEST_F(WebSessionStoreTest, DropsTheLeastRecentlyUsedBeyondTheStoreBytes) {
  Store& store = Store::instance();
  Store::Variables full;
  const std::string value(4000, 'v');
  for (int i = 0; i < 15; ++i) full["f" + std::to_string(i)] = value;
  const std::size_t sessions = 2 * Store::kMaxStoreBytes / Store::kMaxSessionBytes;
  ASSERT_LT(sessions, Store::kMaxSessions) << "the bytes, not the count, must bind here";
  for (std::size_t i = 0; i < sessions; ++i) {
    store.store("s" + std::to_string(i), full);
    if (i == 5) store.find("s0");  // used again: no longer the oldest
  }
  EXPECT_LE(store.bytes(), Store::kMaxStoreBytes);
  EXPECT_GT(store.bytes(), Store::kMaxStoreBytes - Store::kMaxSessionBytes);
  EXPECT_LT(store.size(), sessions);
  EXPECT_EQ(store.find("s1"), nullptr) << "the least recently used is dropped";
  EXPECT_NE(store.find("s" + std::to_string(sessions - 1)), nullptr);
}

TEST_F(WebSessionStoreTest, ALargePostIsNotKeptWithItsSession) {
  std::string body = "email=a%40b.c&text=";
  body.append(1 << 20, 'x');
  ApiPostDataReceiver post(body.data(), body.size(), "application/x-www-form-urlencoded");
  MagicContext& ctx = context("tarvo://self/about?_session_id=postsession", false, &post);
  EXPECT_EQ(ctx.variables().get("text").size(), 1u << 20) << "the request itself sees it";
  ctx.renderTemplate("redirect.tpt");
  const auto saved = Store::instance().find("postsession");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->count("email"), 1u);
  EXPECT_EQ(saved->count("text"), 0u);
  EXPECT_LT(Store::instance().bytes(), Store::kMaxSessionBytes);
}

}  // namespace
}  // namespace tarvo::test
