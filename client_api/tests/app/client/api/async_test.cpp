// Asynchronous fetches through the C interface: sessions put into the facade's container (a
// logged-in double), the page service stand-in answering (a chosen body, MIME type or failure;
// held to make a long fetch). Every wait is bounded; a hang fails the case.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/client/api/async_res.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "support/cache_session.h"
#include "support/page_stand_in.h"
#include "support/wait.h"
#include "tarvo_client_api.h"

namespace tarvo::test {
namespace {

using std::chrono::seconds;

std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A body long enough to need several pieces, each byte telling its place.
std::string patternBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return body;
}

// Reads what is left of a resource in pieces of `piece` bytes until a read writes 0.
std::string readAll(TarvoAsyncHandle handle, int piece) {
  std::string out;
  std::vector<char> buffer(static_cast<std::size_t>(piece));
  for (int guard = 0; guard < 1000000; ++guard) {
    int copied = -1;
    if (tarvoGetAsyncData(handle, buffer.data(), piece, &copied) != TARVO_OK) break;
    if (copied <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(copied));
  }
  return out;
}

// Records the events of one resource: the user data of its callback.
struct Events {
  struct Event {
    int status = -1;
    std::string mimeType;     // status 0
    std::size_t length = 0;   // status 1
    std::intptr_t value = 0;  // status 2
    std::string thread;
    std::thread::id threadId;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  std::vector<std::string> marks;  // the events' and the test's steps, in order
  TarvoAsyncHandle handle = 0;
  // Run on chunk-ready (on the thread of the event), e.g. reading data.
  std::function<void(Events&)> onChunkReady;
  std::function<void(Events&, int status)> onEvent;  // after recording, for every event
  std::string readByCallback;
  std::atomic<int> inside{0};
  std::atomic<int> overlapped{0};
  std::atomic<int> returned{0};  // callbacks that have returned

  TarvoUserData userData() { return reinterpret_cast<TarvoUserData>(this); }

  static void callback(int status, intptr_t argument, TarvoUserData userData) {
    auto* self = reinterpret_cast<Events*>(userData);
    if (self->inside.fetch_add(1) != 0) self->overlapped.fetch_add(1);
    Event event;
    event.status = status;
    event.thread = currentThreadName();
    event.threadId = std::this_thread::get_id();
    if (status == 0) event.mimeType = reinterpret_cast<const char*>(argument);
    if (status == 1) event.length = *reinterpret_cast<const std::size_t*>(argument);
    if (status == 2) event.value = argument;
    self->mark("event " + std::to_string(status));
    {
      const std::lock_guard<std::mutex> guard(self->mutex);
      self->events.push_back(event);
    }
    if (status == 1 && self->onChunkReady) self->onChunkReady(*self);
    if (self->onEvent) self->onEvent(*self, status);
    self->inside.fetch_sub(1);
    self->changed.notify_all();
    self->returned.fetch_add(1, std::memory_order_release);  // the last touch of *self
  }

  void mark(const std::string& text) {
    const std::lock_guard<std::mutex> guard(mutex);
    marks.push_back(text);
  }
  bool waitFor(int status, seconds limit = seconds(30)) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, limit, [&] {
      for (const Event& e : events) {
        if (e.status == status) return true;
      }
      return false;
    });
  }
  std::string describe() {
    const std::lock_guard<std::mutex> guard(mutex);
    std::string text;
    for (const std::string& m : marks) text += m + "; ";
    for (const Event& e : events) {
      text += "[" + std::to_string(e.status) + " " + e.mimeType + " " + std::to_string(e.length) +
              " " + std::to_string(e.value) + "]";
    }
    return text;
  }
  std::vector<int> statuses() {
    const std::lock_guard<std::mutex> guard(mutex);
    std::vector<int> out;
    for (const Event& e : events) out.push_back(e.status);
    return out;
  }
  Event event(int status) {
    const std::lock_guard<std::mutex> guard(mutex);
    for (const Event& e : events) {
      if (e.status == status) return e;
    }
    return Event{};
  }
  std::size_t indexOf(const std::string& text) {
    const std::lock_guard<std::mutex> guard(mutex);
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (marks[i] == text) return i;
    }
    return static_cast<std::size_t>(-1);
  }
};

// Post data handed out by the program's callback: a script of answers.
struct PostScript {
  struct Step {
    int result;    // what the callback returns
    int produced;  // what it reports in *produced (result 0)
  };
  std::vector<Step> steps;
  std::size_t next = 0;
  std::string given;             // the bytes it produced, in order
  std::vector<int> bufferSizes;  // the sizes it was offered
  std::atomic<int> calls{0};
  bool repeatLast = false;  // after the script: its last step again

  static int callback(char* buffer, int bufferSize, int* produced, TarvoUserData userData) {
    auto* self = reinterpret_cast<PostScript*>(userData);
    self->calls.fetch_add(1);
    if (self->bufferSizes.size() < 64) self->bufferSizes.push_back(bufferSize);
    if (self->next >= self->steps.size()) {
      if (!self->repeatLast || self->steps.empty()) return 1;
      self->next = self->steps.size() - 1;
    }
    const Step step = self->steps[self->next++];
    if (step.result == 0 && step.produced > 0 && step.produced <= bufferSize) {
      for (int i = 0; i < step.produced; ++i) {
        buffer[i] =
            static_cast<char>('A' + (self->given.size() + static_cast<std::size_t>(i)) % 26);
      }
      self->given.append(buffer, static_cast<std::size_t>(step.produced));
    }
    *produced = step.produced;
    return step.result;
  }
};

class AsyncApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    writeConfiguration({"logSetting=*.info"});
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
    session_ = std::make_shared<CacheSession>();
    handle_ =
        static_cast<TarvoSessionHandle>(clientFacade()->sessionContainer()->addSession(session_));
  }
  void TearDown() override {
    pages_.release();
    ApiTest::TearDown();
  }

  TarvoAsyncHandle open(const char* url = "tarvo://self/page.html") {
    TarvoAsyncHandle resource = 0;
    EXPECT_EQ(tarvoAsyncInit(handle_, &resource, url), TARVO_OK);
    return resource;
  }

  PageStandIn pages_;
  std::shared_ptr<CacheSession> session_;
  TarvoSessionHandle handle_ = 0;
};

// Each kind of request: what reaches the pages, the events in order on the retriever, and
// what a reader gets.
TEST_F(AsyncApiTest, EachRequestFiresItsEventsOnTheRetriever) {
  enum class Post { None, Callback, Pieces, NoBody };
  struct Case {
    const char* name;
    Post post;
    int pageResult;
    std::vector<PostScript::Step> script;
    std::vector<std::string> pieces;
    std::string expectedPost;
  };
  const std::string big = patternBody(3000);
  const std::vector<Case> cases = {
      {"get", Post::None, 1, {}, {}, ""},
      // Pieces of at most 1024 bytes until the callback returns 1; 0 bytes and "again" are
      // no data.
      {"post by callback",
       Post::Callback,
       1,
       {{0, 1024}, {2, 0}, {0, 0}, {0, 1000}, {0, 1}, {1, 0}},
       {},
       ""},
      {"post in pieces",
       Post::Pieces,
       1,
       {},
       {"alpha=1", "&beta=", std::string(2000, 'x'), ""},
       "alpha=1&beta=" + std::string(2000, 'x')},
      {"post without data", Post::NoBody, 1, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = pages_.requests().size();
    pages_.answerWith(c.pageResult, big, "text/plain; charset=utf-8");
    const TarvoAsyncHandle resource = open("tarvo://self/form.cgi?x=1");
    PostScript script;
    script.steps = c.script;
    if (c.post == Post::Callback) {
      ASSERT_EQ(
          tarvoAsyncSetPostData(resource, "application/x-www-form-urlencoded",
                                &PostScript::callback, reinterpret_cast<TarvoUserData>(&script)),
          TARVO_OK);
    }
    if (c.post == Post::Pieces || c.post == Post::NoBody) {
      ASSERT_EQ(tarvoAsyncSetPostDataNoCb(resource, "application/x-www-form-urlencoded"), TARVO_OK);
    }
    // The first piece before the fetch, the rest while the retriever waits for the close.
    if (!c.pieces.empty()) {
      ASSERT_EQ(
          tarvoAsyncPostData(resource, c.pieces[0].data(), static_cast<int>(c.pieces[0].size())),
          TARVO_OK);
    }
    Events events;
    events.handle = resource;
    events.onChunkReady = [](Events& e) { e.readByCallback = readAll(e.handle, 1000); };
    ASSERT_EQ(tarvoAsyncFetch(resource, &Events::callback, events.userData()), TARVO_OK);
    for (std::size_t i = 1; i < c.pieces.size(); ++i) {
      ASSERT_EQ(
          tarvoAsyncPostData(resource, c.pieces[i].data(), static_cast<int>(c.pieces[i].size())),
          TARVO_OK);
    }
    if (c.post == Post::Pieces || c.post == Post::NoBody) {
      EXPECT_EQ(pages_.requests().size(), before) << "no request before tarvoAsyncPostClose";
      ASSERT_EQ(tarvoAsyncPostClose(resource), TARVO_OK);
    }
    ASSERT_TRUE(events.waitFor(2));

    EXPECT_EQ(events.statuses(), (std::vector<int>{0, 1, 2}));
    for (const Events::Event& e : events.events) {
      EXPECT_EQ(e.thread, "AsyncRetriever");
      EXPECT_NE(e.threadId, std::this_thread::get_id());
    }
    EXPECT_EQ(events.event(0).mimeType, "text/plain; charset=utf-8");
    EXPECT_EQ(events.event(1).length, big.size());
    EXPECT_EQ(events.event(2).value, 0);
    EXPECT_EQ(events.readByCallback, big);
    EXPECT_EQ(events.overlapped.load(), 0);

    const std::vector<PageStandIn::Request> requests = pages_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const PageStandIn::Request& request = requests.back();
    EXPECT_EQ(request.url, "tarvo://self/form.cgi?x=1");
    EXPECT_EQ(request.session, session_);
    EXPECT_EQ(request.isPost, c.post != Post::None);
    if (c.post == Post::Callback) {
      EXPECT_EQ(request.postBody, script.given);
      EXPECT_EQ(script.given.size(), 2025u);
      for (int size : script.bufferSizes) EXPECT_EQ(size, 1024);
      EXPECT_EQ(request.postMimeType, "application/x-www-form-urlencoded");
    }
    if (c.post == Post::Pieces) {
      EXPECT_EQ(request.postBody, c.expectedPost);
    }
    if (c.post == Post::NoBody) {
      EXPECT_FALSE(request.hadPostData);
      EXPECT_TRUE(request.postBody.empty());
    }
    EXPECT_EQ(tarvoAsyncClose(resource), TARVO_OK);
  }
}

// Failures end with the close event alone, carrying 18; the resource is then stopped.
TEST_F(AsyncApiTest, AFailedRequestFiresOnlyTheCloseEvent) {
  struct Case {
    const char* name;
    int pageResult;
    std::vector<PostScript::Step> script;  // empty: a GET
    bool reachesPages;
  };
  const std::vector<Case> cases = {
      {"page fails", 3, {}, true},
      // A callback that reports more than the buffer it was given: nothing past the buffer is
      // read and nothing is sent.
      {"post callback overruns its buffer", 1, {{0, 100}, {0, 1025}}, false},
      {"post callback reports a negative length", 1, {{0, -1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pages_.answerWith(c.pageResult);
    const std::size_t before = pages_.requests().size();
    const TarvoAsyncHandle resource = open();
    PostScript script;
    script.steps = c.script;
    if (!c.script.empty()) {
      ASSERT_EQ(tarvoAsyncSetPostData(resource, "text/plain", &PostScript::callback,
                                      reinterpret_cast<TarvoUserData>(&script)),
                TARVO_OK);
    }
    Events events;
    ASSERT_EQ(tarvoAsyncFetch(resource, &Events::callback, events.userData()), TARVO_OK);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.statuses(), std::vector<int>{2});
    EXPECT_EQ(events.event(2).value, TARVO_FAILED);
    EXPECT_EQ(pages_.requests().size(), before + (c.reachesPages ? 1 : 0));
    char buffer[8];
    int copied = -1;
    EXPECT_EQ(tarvoGetAsyncData(resource, buffer, sizeof buffer, &copied), TARVO_FAILED);
    EXPECT_EQ(copied, -1);
    EXPECT_EQ(tarvoAsyncClose(resource), TARVO_OK);
  }
}

// Reads in pieces of the caller's choice; what a read writes and when the close event comes.
TEST_F(AsyncApiTest, ReadsHandOutTheBodyAndEndTheWaitForTheReader) {
  struct Case {
    const char* name;
    std::size_t bodySize;
    int piece;
  };
  const std::vector<Case> cases = {
      {"empty body", 0, 64},
      {"one byte pieces", 37, 1},
      {"uneven pieces of a large body", 200000, 4093},
      {"one piece larger than the body", 5000, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = patternBody(c.bodySize);
    pages_.answerWith(1, body, "application/octet-stream");
    const TarvoAsyncHandle resource = open();
    Events events;
    ASSERT_EQ(tarvoAsyncFetch(resource, &Events::callback, events.userData()), TARVO_OK);
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.event(1).length, c.bodySize);

    // A zero-size buffer copies nothing and is not the end.
    char none = 'z';
    int copied = -1;
    if (c.bodySize > 0) {
      ASSERT_EQ(tarvoGetAsyncData(resource, &none, 0, &copied), TARVO_OK);
      EXPECT_EQ(copied, 0);
      EXPECT_EQ(none, 'z');
      EXPECT_EQ(tarvoGetAsyncData(resource, nullptr, 0, &copied), TARVO_OK);
    }
    std::string read;
    std::vector<char> buffer(static_cast<std::size_t>(c.piece));
    for (int i = 0; i < 1000000 && read.size() < body.size(); ++i) {
      events.mark("read");
      ASSERT_EQ(tarvoGetAsyncData(resource, buffer.data(), c.piece, &copied), TARVO_OK);
      ASSERT_GT(copied, 0);
      ASSERT_LE(copied, c.piece);
      read.append(buffer.data(), static_cast<std::size_t>(copied));
    }
    if (c.bodySize == 0) {
      events.mark("read");
      ASSERT_EQ(tarvoGetAsyncData(resource, buffer.data(), c.piece, &copied), TARVO_OK);
      EXPECT_EQ(copied, 0);
    }
    EXPECT_EQ(read, body);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.event(2).value, 0);
    // The close event came only after the read that took the last byte began.
    std::size_t lastRead = 0;
    {
      const std::lock_guard<std::mutex> guard(events.mutex);
      for (std::size_t i = 0; i < events.marks.size(); ++i) {
        if (events.marks[i] == "read") lastRead = i;
      }
    }
    EXPECT_GT(events.indexOf("event 2"), lastRead) << events.describe();
    // Everything taken: later reads write 0 and succeed.
    copied = -1;
    EXPECT_EQ(tarvoGetAsyncData(resource, buffer.data(), c.piece, &copied), TARVO_OK);
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(tarvoAsyncClose(resource), TARVO_OK);
  }
}

// A read before the data is there writes 0 and counts as the end: the close event follows the
// chunk-ready event at once, and the body stays readable until the resource is closed.
TEST_F(AsyncApiTest, AReadBeforeTheDataLetsTheCloseEventFollowAtOnce) {
  const std::string body = patternBody(10000);
  pages_.answerWith(1, body, "text/html");
  pages_.hold();
  const TarvoAsyncHandle resource = open();
  Events events;
  ASSERT_EQ(tarvoAsyncFetch(resource, &Events::callback, events.userData()), TARVO_OK);
  ASSERT_TRUE(waitUntil([&] { return pages_.waiting() == 1; }));
  char buffer[256];
  int copied = -1;
  ASSERT_EQ(tarvoGetAsyncData(resource, buffer, sizeof buffer, &copied), TARVO_OK);
  EXPECT_EQ(copied, 0);
  pages_.release();
  ASSERT_TRUE(events.waitFor(2));
  EXPECT_EQ(events.statuses(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(events.event(2).value, 0);
  EXPECT_EQ(readAll(resource, 333), body);
  EXPECT_EQ(tarvoAsyncClose(resource), TARVO_OK);
}

// An abort while the retriever waits for the reader: the close event follows with 0, and reads
// give 18 from then on.
TEST_F(AsyncApiTest, AnAbortEndsTheWaitForTheReader) {
  pages_.answerWith(1, patternBody(5000), "text/html");
  const TarvoAsyncHandle resource = open();
  Events events;
  ASSERT_EQ(tarvoAsyncFetch(resource, &Events::callback, events.userData()), TARVO_OK);
  ASSERT_TRUE(events.waitFor(1));
  char buffer[100];
  int copied = -1;
  ASSERT_EQ(tarvoGetAsyncData(resource, buffer, sizeof buffer, &copied), TARVO_OK);
  EXPECT_EQ(copied, 100);
  ASSERT_EQ(tarvoAbortAsync(resource), TARVO_OK);
  ASSERT_TRUE(events.waitFor(2));
  EXPECT_EQ(events.event(2).value, 0);
  copied = -1;
  EXPECT_EQ(tarvoGetAsyncData(resource, buffer, sizeof buffer, &copied), TARVO_FAILED);
  EXPECT_EQ(copied, -1);
  EXPECT_EQ(tarvoAbortAsync(resource), TARVO_OK) << "a second abort is harmless";
  // A stopped resource starts no fetch.
  EXPECT_EQ(tarvoAsyncFetch(resource, &Events::callback, events.userData()), TARVO_OK);
  EXPECT_EQ(tarvoAsyncClose(resource), TARVO_OK);
  EXPECT_EQ(events.statuses(), (std::vector<int>{0, 1, 2}));
}

// Post data that never closes, or a callback that always asks again: the retriever goes on
// until the resource is aborted, then sends what it has.
TEST_F(AsyncApiTest, AnAbortEndsTheGatheringOfPostData) {
  for (const bool withCallback : {false, true}) {
    SCOPED_TRACE(withCallback ? "callback asking again" : "pieces never closed");
    const std::size_t before = pages_.requests().size();
    const TarvoAsyncHandle resource = open();
    PostScript script;
    script.steps = {{0, 10}, {2, 0}};
    script.repeatLast = true;
    if (withCallback) {
      ASSERT_EQ(tarvoAsyncSetPostData(resource, "text/plain", &PostScript::callback,
                                      reinterpret_cast<TarvoUserData>(&script)),
                TARVO_OK);
    } else {
      ASSERT_EQ(tarvoAsyncSetPostDataNoCb(resource, "text/plain"), TARVO_OK);
      ASSERT_EQ(tarvoAsyncPostData(resource, "0123456789", 10), TARVO_OK);
    }
    Events events;
    ASSERT_EQ(tarvoAsyncFetch(resource, &Events::callback, events.userData()), TARVO_OK);
    if (withCallback) {
      ASSERT_TRUE(waitUntil([&] { return script.calls.load() > 100; }));
    }
    ASSERT_EQ(tarvoAbortAsync(resource), TARVO_OK);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.event(2).value, 0);
    const std::vector<PageStandIn::Request> requests = pages_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back().isPost);
    EXPECT_EQ(requests.back().postBody.size(), 10u);
    EXPECT_EQ(tarvoAsyncClose(resource), TARVO_OK);
  }
}

// The blocking fetch: every event on the caller's thread, one at a time, the call returning
// after the close event.
TEST_F(AsyncApiTest, ABlockingFetchRunsTheCallbacksOnTheCallersThread) {
  struct Case {
    const char* name;
    std::size_t bodySize;
    bool readInCallback;
    int pageResult;
  };
  const std::vector<Case> cases = {
      {"all read by the chunk-ready callback", 70000, true, 1},
      {"nothing read by the callback", 5000, false, 1},
      {"empty body", 0, true, 1},
      {"failed fetch", 100, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = patternBody(c.bodySize);
    pages_.answerWith(c.pageResult, body, "text/css");
    const TarvoAsyncHandle resource = open();
    Events events;
    events.handle = resource;
    if (c.readInCallback) {
      events.onChunkReady = [](Events& e) { e.readByCallback = readAll(e.handle, 4096); };
    }
    ASSERT_EQ(tarvoAsyncFetchBlocking(resource, &Events::callback, events.userData()), TARVO_OK);
    // Returned after the close event; nothing comes later.
    const std::vector<int> expected =
        c.pageResult == 1 ? std::vector<int>{0, 1, 2} : std::vector<int>{2};
    EXPECT_EQ(events.statuses(), expected);
    for (const Events::Event& e : events.events) {
      EXPECT_EQ(e.threadId, std::this_thread::get_id());
    }
    EXPECT_EQ(events.overlapped.load(), 0);
    if (c.pageResult == 1) {
      EXPECT_EQ(events.event(0).mimeType, "text/css");
      EXPECT_EQ(events.event(1).length, c.bodySize);
      EXPECT_EQ(events.event(2).value, 0);
      // What the callback left stays readable.
      EXPECT_EQ(events.readByCallback + readAll(resource, 999), body);
    } else {
      EXPECT_EQ(events.event(2).value, TARVO_FAILED);
    }
    EXPECT_EQ(tarvoAsyncClose(resource), TARVO_OK);
  }
}

// A fetch that cannot run: a blocking one gets the close event with 18 at once; a second
// fetch while a retriever runs starts nothing and gives 18.
TEST_F(AsyncApiTest, FetchesThatCannotStart) {
  {
    SCOPED_TRACE("stopped before the blocking fetch");
    const TarvoAsyncHandle resource = open();
    ASSERT_EQ(tarvoAbortAsync(resource), TARVO_OK);
    Events events;
    ASSERT_EQ(tarvoAsyncFetchBlocking(resource, &Events::callback, events.userData()), TARVO_OK);
    EXPECT_EQ(events.statuses(), std::vector<int>{2});
    EXPECT_EQ(events.event(2).value, TARVO_FAILED);
    EXPECT_EQ(events.event(2).threadId, std::this_thread::get_id());
    EXPECT_EQ(tarvoAsyncClose(resource), TARVO_OK);
  }
  {
    SCOPED_TRACE("second fetch while the first runs");
    pages_.answerWith(1, "body", "text/plain");
    pages_.hold();
    const TarvoAsyncHandle resource = open();
    Events first;
    Events second;
    ASSERT_EQ(tarvoAsyncFetch(resource, &Events::callback, first.userData()), TARVO_OK);
    ASSERT_TRUE(waitUntil([&] { return pages_.waiting() == 1; }));
    EXPECT_EQ(tarvoAsyncFetch(resource, &Events::callback, second.userData()), TARVO_FAILED);
    EXPECT_EQ(tarvoAsyncFetchBlocking(resource, &Events::callback, second.userData()),
              TARVO_FAILED);
    pages_.release();
    ASSERT_TRUE(first.waitFor(1));
    EXPECT_EQ(readAll(resource, 100), "body");
    ASSERT_TRUE(first.waitFor(2));
    EXPECT_EQ(first.statuses(), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(second.statuses().empty());
    EXPECT_EQ(pages_.requests().size(), 1u);

    // Once it has ended, the resource can fetch again, from nothing.
    pages_.answerWith(1, "again", "text/plain");
    Events third;
    third.handle = resource;
    third.onChunkReady = [](Events& e) { e.readByCallback = readAll(e.handle, 3); };
    // The retriever runs until its close callback has returned, so the new fetch may meet it.
    ASSERT_TRUE(waitUntil([&] {
      return tarvoAsyncFetch(resource, &Events::callback, third.userData()) == TARVO_OK;
    }));
    ASSERT_TRUE(third.waitFor(2));
    EXPECT_EQ(third.readByCallback, "again");
    EXPECT_EQ(tarvoAsyncClose(resource), TARVO_OK);
  }
}

// tarvoAsyncClose on a resource inside a long fetch returns only after the fetch has ended.
TEST_F(AsyncApiTest, CloseWaitsForARunningFetch) {
  pages_.answerWith(1, "late", "text/plain");
  pages_.hold();
  const TarvoAsyncHandle resource = open();
  Events events;
  ASSERT_EQ(tarvoAsyncFetch(resource, &Events::callback, events.userData()), TARVO_OK);
  ASSERT_TRUE(waitUntil([&] { return pages_.waiting() == 1; }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_EQ(tarvoAsyncClose(resource), TARVO_OK);
    events.mark("closed");
    closed = true;
  });
  // The handle is gone as soon as the close has begun; the close itself waits for the fetch.
  char buffer[8];
  int copied = 0;
  ASSERT_TRUE(waitUntil([&] {
    return tarvoGetAsyncData(resource, buffer, sizeof buffer, &copied) == TARVO_INVALID_RESOURCE;
  }));
  EXPECT_FALSE(closed.load());
  pages_.release();
  closer.join();
  // The events of the ended fetch all came before the close returned (the wait for the reader
  // ended because the resource was stopped).
  EXPECT_EQ(events.statuses(), (std::vector<int>{0, 1, 2}));
  EXPECT_LT(events.indexOf("event 2"), events.indexOf("closed"));
  EXPECT_EQ(tarvoAsyncClose(resource), TARVO_INVALID_RESOURCE);
}

// A callback that closes its own resource: the call returns, no later event comes, the
// retriever ends and nothing is used after it is freed (ASan watches).
TEST_F(AsyncApiTest, ACallbackMayCloseItsOwnResource) {
  pages_.answerWith(1, patternBody(3000), "text/html");
  const int threadsBefore = processThreadCount();
  for (const int closeOn : {0, 1, 2}) {
    SCOPED_TRACE(closeOn);
    const TarvoAsyncHandle resource = open();
    Events events;
    events.handle = resource;
    std::atomic<int> closeResult{-1};
    events.onEvent = [&](Events& e, int status) {
      if (status == closeOn) closeResult = tarvoAsyncClose(e.handle);
      if (status == 1 && closeOn > 1) readAll(e.handle, 512);
      if (status == closeOn) e.mark("closed in callback");
    };
    ASSERT_EQ(tarvoAsyncFetch(resource, &Events::callback, events.userData()), TARVO_OK);
    ASSERT_TRUE(waitUntil([&] { return events.indexOf("closed in callback") != std::size_t(-1); }));
    EXPECT_EQ(closeResult.load(), TARVO_OK);
    ASSERT_TRUE(waitUntil([&] { return processThreadCount() == threadsBefore; }))
        << processThreadCount() << " threads, " << threadsBefore << " before";
    // The detached retriever's last touch of the recorder, before it goes.
    ASSERT_TRUE(waitUntil([&] { return events.returned.load() == closeOn + 1; }));
    EXPECT_EQ(events.statuses().back(), closeOn) << "no event after the close";
    EXPECT_EQ(tarvoAsyncClose(resource), TARVO_INVALID_RESOURCE);
  }
}

// The same while another caller of the interface still holds the resource (a fetch that has
// not yet returned, a read on another thread): the close in the callback still ends the events.
TEST_F(AsyncApiTest, ACallbackClosingItsResourceEndsItsEventsWhileAnotherCallerHoldsIt) {
  pages_.answerWith(1, patternBody(3000), "text/html");
  auto owner = std::make_shared<AsyncRes>(session_, "tarvo://self/page.html");
  std::shared_ptr<AsyncRes> otherCaller = owner;
  Events events;
  events.onEvent = [&](Events& e, int status) {
    if (status != 0) return;
    owner->close();  // what tarvoAsyncClose does after taking the resource out of its container
    owner.reset();
    e.mark("closed in callback");
  };
  ASSERT_EQ(otherCaller->start(&Events::callback, events.userData()), TARVO_OK);
  ASSERT_TRUE(waitUntil([&] { return events.returned.load() >= 1; }));
  otherCaller.reset();  // the last holder joins the retriever
  EXPECT_EQ(events.statuses(), (std::vector<int>{0})) << events.describe();
}

// A blocking fetch whose own callback closes the resource still returns after the close
// event.
TEST_F(AsyncApiTest, ABlockingFetchSurvivesItsCallbackClosingTheResource) {
  pages_.answerWith(1, patternBody(3000), "text/html");
  const TarvoAsyncHandle resource = open();
  Events events;
  events.handle = resource;
  std::atomic<int> closeResult{-1};
  events.onEvent = [&](Events& e, int status) {
    if (status == 0) closeResult = tarvoAsyncClose(e.handle);
  };
  ASSERT_EQ(tarvoAsyncFetchBlocking(resource, &Events::callback, events.userData()), TARVO_OK);
  EXPECT_EQ(closeResult.load(), TARVO_OK);
  EXPECT_EQ(events.statuses(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(events.event(2).value, 0);
  EXPECT_EQ(tarvoAsyncClose(resource), TARVO_INVALID_RESOURCE);
}

// Statuses of the exports before start-up, for unknown sessions and resources, and for null
// arguments.
TEST_F(AsyncApiTest, StatusesForBadHandlesAndArguments) {
  TarvoAsyncHandle resource = 77;
  EXPECT_EQ(tarvoAsyncInit(handle_ + 1, &resource, "tarvo://self/"), TARVO_INVALID_SESSION);
  EXPECT_EQ(resource, 77);
  EXPECT_EQ(tarvoAsyncInit(handle_, &resource, nullptr), TARVO_ILLEGAL_PARAMETER);
  EXPECT_EQ(tarvoAsyncInit(handle_, nullptr, "tarvo://self/"), TARVO_ILLEGAL_PARAMETER);

  const TarvoAsyncHandle known = open();
  PostScript script;
  char buffer[4];
  int copied = 0;
  Events events;
  EXPECT_EQ(tarvoAsyncSetPostData(known, nullptr, &PostScript::callback, 0),
            TARVO_ILLEGAL_PARAMETER);
  EXPECT_EQ(tarvoAsyncSetPostData(known, "text/plain", nullptr, 0), TARVO_ILLEGAL_PARAMETER);
  EXPECT_EQ(tarvoAsyncSetPostDataNoCb(known, nullptr), TARVO_ILLEGAL_PARAMETER);
  EXPECT_EQ(tarvoAsyncPostData(known, nullptr, 3), TARVO_ILLEGAL_PARAMETER);
  EXPECT_EQ(tarvoAsyncPostData(known, "abc", -1), TARVO_ILLEGAL_PARAMETER);
  EXPECT_EQ(tarvoGetAsyncData(known, nullptr, 4, &copied), TARVO_ILLEGAL_PARAMETER);
  EXPECT_EQ(tarvoGetAsyncData(known, buffer, -1, &copied), TARVO_ILLEGAL_PARAMETER);
  EXPECT_EQ(tarvoGetAsyncData(known, buffer, 4, nullptr), TARVO_ILLEGAL_PARAMETER);

  // Values that name no resource: never handed out, or too wide for a handle.
  std::vector<TarvoAsyncHandle> unknown = {known + 1, known - 1,
                                           static_cast<TarvoAsyncHandle>(INTPTR_MAX)};
  if (sizeof(TarvoAsyncHandle) > 4) {
    unknown.push_back(
        static_cast<TarvoAsyncHandle>(static_cast<std::int64_t>(known) + (1LL << 32)));
  }
  for (const TarvoAsyncHandle bad : unknown) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(tarvoAsyncSetPostData(bad, "text/plain", &PostScript::callback, 0), 21);
    EXPECT_EQ(tarvoAsyncSetPostDataNoCb(bad, "text/plain"), 21);
    EXPECT_EQ(tarvoAsyncPostData(bad, "abc", 3), 21);
    EXPECT_EQ(tarvoAsyncPostClose(bad), 21);
    EXPECT_EQ(tarvoAsyncFetch(bad, &Events::callback, events.userData()), 21);
    EXPECT_EQ(tarvoAsyncFetchBlocking(bad, &Events::callback, events.userData()), 21);
    EXPECT_EQ(tarvoGetAsyncData(bad, buffer, sizeof buffer, &copied), 21);
    EXPECT_EQ(tarvoAbortAsync(bad), 21);
    EXPECT_EQ(tarvoAsyncClose(bad), 21);
  }
  EXPECT_TRUE(events.statuses().empty());
  EXPECT_EQ(tarvoAsyncClose(known), TARVO_OK);
  EXPECT_EQ(tarvoAsyncClose(known), 21);

  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  resource = 77;
  EXPECT_EQ(tarvoAsyncInit(handle_, &resource, "tarvo://self/"), TARVO_API_NOT_INITIALIZED);
  EXPECT_EQ(resource, 77);
}

// Handles are drawn at random, and many live resources each keep their own.
TEST_F(AsyncApiTest, EveryLiveResourceHasItsOwnHandle) {
  constexpr int kCount = 300;
  std::vector<TarvoAsyncHandle> handles;
  for (int i = 0; i < kCount; ++i)
    handles.push_back(open(("tarvo://self/" + std::to_string(i)).c_str()));
  std::vector<TarvoAsyncHandle> sorted = handles;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (const TarvoAsyncHandle h : handles) {
    EXPECT_GE(h, INT32_MIN);
    EXPECT_LE(h, INT32_MAX);
    EXPECT_EQ(tarvoAsyncClose(h), TARVO_OK);
  }
}

// tarvoShutdown with resources in every state: each retriever is stopped and joined, no
// thread is left, and each fetch that was under way reported its end.
TEST_F(AsyncApiTest, ShutdownStopsAndJoinsEveryRetriever) {
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  const int threadsBefore = processThreadCount();
  ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  handle_ =
      static_cast<TarvoSessionHandle>(clientFacade()->sessionContainer()->addSession(session_));
  pages_.answerWith(1, patternBody(20000), "text/html");

  // Waiting for its reader.
  const TarvoAsyncHandle waiting = open();
  Events waitingEvents;
  ASSERT_EQ(tarvoAsyncFetch(waiting, &Events::callback, waitingEvents.userData()), TARVO_OK);
  ASSERT_TRUE(waitingEvents.waitFor(1));
  // Waiting for tarvoAsyncPostClose.
  const TarvoAsyncHandle unclosed = open();
  ASSERT_EQ(tarvoAsyncSetPostDataNoCb(unclosed, "text/plain"), TARVO_OK);
  Events unclosedEvents;
  ASSERT_EQ(tarvoAsyncFetch(unclosed, &Events::callback, unclosedEvents.userData()), TARVO_OK);
  // A post data callback that keeps asking again.
  const TarvoAsyncHandle asking = open();
  PostScript script;
  script.steps = {{2, 0}};
  script.repeatLast = true;
  ASSERT_EQ(tarvoAsyncSetPostData(asking, "text/plain", &PostScript::callback,
                                  reinterpret_cast<TarvoUserData>(&script)),
            TARVO_OK);
  Events askingEvents;
  ASSERT_EQ(tarvoAsyncFetch(asking, &Events::callback, askingEvents.userData()), TARVO_OK);
  ASSERT_TRUE(waitUntil([&] { return script.calls.load() > 10; }));
  // Never fetched.
  open();

  EXPECT_GT(processThreadCount(), threadsBefore);
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  EXPECT_TRUE(waitingEvents.waitFor(2, seconds(0)));
  EXPECT_TRUE(unclosedEvents.waitFor(2, seconds(0)));
  EXPECT_TRUE(askingEvents.waitFor(2, seconds(0)));
  EXPECT_EQ(processThreadCount(), threadsBefore);
  char buffer[4];
  int copied = 0;
  EXPECT_EQ(tarvoGetAsyncData(waiting, buffer, sizeof buffer, &copied), TARVO_INVALID_RESOURCE);
}

// Several resources on several threads at once (TSan watches).
TEST_F(AsyncApiTest, ConcurrentFetchesOnSeveralThreads) {
  const std::string body = patternBody(30000);
  pages_.answerWith(1, body, "text/html");
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TarvoAsyncHandle resource = 0;
        if (tarvoAsyncInit(handle_, &resource, "tarvo://self/x") != TARVO_OK) return;
        Events events;
        events.handle = resource;
        if ((t + i) % 2 == 0) {
          events.onChunkReady = [](Events& e) { e.readByCallback = readAll(e.handle, 1500); };
          tarvoAsyncFetchBlocking(resource, &Events::callback, events.userData());
        } else {
          tarvoAsyncFetch(resource, &Events::callback, events.userData());
          if (!events.waitFor(1)) return;
          events.readByCallback = readAll(resource, 2048);
          if (!events.waitFor(2)) return;
        }
        if (events.readByCallback == body && events.event(2).value == 0) ++good;
        tarvoAsyncClose(resource);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace tarvo::test
