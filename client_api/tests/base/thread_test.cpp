#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/thread/thread_only.hpp>

#include "base/log.h"
#include "base/logstack.h"
#include "base/tarvothreadbasic.h"
#include "base/tarvothreadcache.h"
#include "base/tarvothreadgroup.h"
#include "support/log_capture.h"

namespace tarvo {
namespace {

using test::LogCapture;
using namespace std::chrono_literals;

TEST(TarvoBasicThread, BodyGetsTheNameAndTheOsNameIsCut) {
  TarvoBasicThread thread;
  std::promise<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE(thread.start("AVeryLongThreadNameIndeed", [&](const std::string& name) {
    char os[32] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    seen.set_value({name, os});
  }));
  const auto names = seen.get_future().get();
  EXPECT_EQ(names.first, "AVeryLongThreadNameIndeed");
  EXPECT_EQ(names.second, "AVeryLongThread");
  EXPECT_EQ(thread.name(), "AVeryLongThreadNameIndeed");
  bool interrupted = true;
  thread.join(&interrupted);
  EXPECT_FALSE(interrupted);
  EXPECT_FALSE(thread.joinable());
}

TEST(TarvoBasicThread, MemberFunctionBody) {
  struct Worker {
    void run(std::string name) { got = name; }
    std::string got;
  } worker;
  TarvoBasicThread thread;
  ASSERT_TRUE(thread.start("Worker", &Worker::run, &worker));
  thread.join();
  EXPECT_EQ(worker.got, "Worker");
}

TEST(TarvoBasicThread, JoinableUntilJoinedAndSecondStartFails) {
  LogCapture capture;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TarvoBasicThread thread;
  ASSERT_TRUE(thread.start("Once", [released](const std::string&) { released.wait(); }));
  EXPECT_TRUE(thread.joinable());
  capture.clear();
  EXPECT_FALSE(thread.start("Twice", [](const std::string&) {}));
  EXPECT_TRUE(capture.contains("Twice: INTERNAL ERROR: Thread already running: tid= -1 id="));
  EXPECT_TRUE(capture.contains(" running=1"));
  EXPECT_TRUE(capture.contains("STACK:"));
  const auto messages = capture.messages();
  int emptyErrors = 0;
  for (const auto& m : messages) emptyErrors += test::messageText(m).empty() ? 1 : 0;
  EXPECT_EQ(emptyErrors, 1) << "the empty registry dump is still written";
  release.set_value();
  thread.join();
  EXPECT_FALSE(thread.joinable());
  EXPECT_FALSE(thread.start("Thrice", [](const std::string&) {}))
      << "a finished thread object still blocks a new start";
}

TEST(TarvoBasicThread, JoinWithoutThreadReturnsAtOnce) {
  TarvoBasicThread thread;
  bool interrupted = true;
  thread.join(&interrupted);
  EXPECT_FALSE(interrupted);
  thread.detach();
  thread.interrupt();
  EXPECT_FALSE(thread.joinable());
}

TEST(TarvoBasicThread, InterruptionOfAJoiningCaller) {
  // A waits in join on B; the test interrupts A. With an out-argument A sees true; without it
  // the interruption reaches A's body.
  for (bool withArgument : {true, false}) {
    std::atomic<bool> stopB{false};
    TarvoBasicThread b;
    ASSERT_TRUE(b.start("B", [&](const std::string&) {
      while (!stopB) std::this_thread::sleep_for(1ms);
    }));
    std::promise<std::string> outcome;
    boost::thread a([&] {
      try {
        bool interrupted = false;
        b.join(withArgument ? &interrupted : nullptr);
        outcome.set_value(interrupted ? "flag" : "returned");
      } catch (const boost::thread_interrupted&) {
        outcome.set_value("thrown");
      }
    });
    std::this_thread::sleep_for(20ms);
    a.interrupt();
    EXPECT_EQ(outcome.get_future().get(), withArgument ? "flag" : "thrown");
    a.join();
    stopB = true;
    b.join();
  }
}

// A body that joins its own wrapper (a stop path reached on the thread itself) gets an error
// record, not an exception, and the thread can still be joined from outside.
TEST(TarvoBasicThread, JoinFromItsOwnThreadLogsAndDoesNotThrow) {
  LogCapture capture;
  TarvoBasicThread thread;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::promise<std::string> outcome;
  ASSERT_TRUE(thread.start("SelfJoin", [&](const std::string&) {
    started.wait();
    try {
      bool interrupted = true;
      thread.join(&interrupted);
      outcome.set_value(interrupted ? "interrupted" : "returned");
    } catch (...) {
      outcome.set_value("thrown");
    }
  }));
  go.set_value();
  EXPECT_EQ(outcome.get_future().get(), "returned");
  thread.join();
  EXPECT_FALSE(thread.joinable());
  EXPECT_EQ(capture.count(LogLevel::error, "SelfJoin: join failed"), 1);
}

TEST(TarvoBasicThread, DestroyingARunningWrapperDoesNotWait) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  {
    TarvoBasicThread thread;
    ASSERT_TRUE(thread.start("Detached", [stop, finished](const std::string&) {
      while (!*stop) std::this_thread::sleep_for(1ms);
      finished->set_value();
    }));
  }
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout) << "still running, unowned";
  *stop = true;
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(10ms);  // let it leave its body before the test ends
}

TEST(TarvoThreadGroup, CountsJoinsAndRefills) {
  TarvoThreadGroup group("workers");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 3; ++i) {
    auto* thread = new TarvoBasicThread;
    ASSERT_TRUE(thread->start(("w" + std::to_string(i)).c_str(),
                              [released](const std::string&) { released.wait(); }));
    group.addThread(thread);
  }
  group.addThread(new TarvoBasicThread);  // never started: counted, not running
  group.addThread(nullptr);
  EXPECT_EQ(group.size(), 4u);
  EXPECT_EQ(group.runningCount(), 3u);
  release.set_value();
  group.joinAll();
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(group.runningCount(), 0u);

  auto* again = new TarvoBasicThread;
  ASSERT_TRUE(again->start("again", [](const std::string&) {}));
  group.addThread(again);
  EXPECT_EQ(group.size(), 1u);
  group.joinAll();
  EXPECT_EQ(group.size(), 0u);
}

TEST(LogStackDump, ForcedRecordEvenWithEmptyMasks) {
  LogCapture capture;
  logEnable("*.-all", __FILE__, __LINE__);
  capture.clear();
  EXPECT_EQ(logStackDump(-1, "caller.cpp", 321), 0);
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string& dump = messages[0];
  EXPECT_NE(dump.find(",forcd] caller.cpp(321): "), std::string::npos) << dump;
  const std::string text = test::messageText(dump);
  const std::string rule(73, '=');
  EXPECT_EQ(text.rfind("STACK DUMP\n" + rule + "\n", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - rule.size()), rule);
  EXPECT_NE(text.find(" 0: "), std::string::npos) << "frames are numbered down to 0";
}

TEST(LogStackDump, CaptureHonoursTheFrameLimitAndPrefix) {
  std::ostringstream out;
  captureStackTrace(out, 0, 2, "> ");
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("> ", 0), 0u) << text;
  EXPECT_NE(text.find("\n>  0: "), std::string::npos) << text;
  EXPECT_EQ(text.find(" 2: "), std::string::npos) << text;
}

TEST(ThreadRegistryHooks, AnswerForTheAbsentRegistry) {
  std::ostringstream out;
  EXPECT_EQ(threadCacheLookup(nullptr), -1);
  EXPECT_EQ(&threadCacheDump(out), &out);
  EXPECT_TRUE(out.str().empty());
  EXPECT_TRUE(threadCacheToJson().isNull());
  EXPECT_EQ(threadCacheStarted("x"), 0);
  EXPECT_EQ(threadCacheEnded(), 0);
}

}  // namespace
}  // namespace tarvo
