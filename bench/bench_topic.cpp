// Topic service: rate at which published notifications reach their listeners on
// "TopicNotifier" (publish a batch, wait until the last one was delivered).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "util/topic/tarvo_topic_service.h"

namespace {

class CountingListener : public tarvo::ITarvoTopicListener {
 public:
  void onNotification(const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++count_;
    // The count runs on across batches and is compared with a moving target. One waiter per
    // listener is assumed, so waking one thread is enough.
    if (count_ >= target_) reached_.notify_one();
  }
  // Call this before publishing the batch. If 10 of 1000 notifications had already been counted,
  // the target would be 1010 and the wait would not end.
  void expect(std::int64_t more) {
    std::lock_guard<std::mutex> guard(mutex_);
    target_ = count_ + more;
  }
  // Returns at once when the whole batch came before the call; otherwise it sleeps without a time
  // limit.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    reached_.wait(lock, [this] { return count_ >= target_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::int64_t count_ = 0;
  std::int64_t target_ = 0;
};

// Arguments: notifications per batch, listeners on the topic.
void BM_TopicPublishToDeliver(benchmark::State& state) {
  const std::int64_t batch = state.range(0);
  tarvo::TarvoTopicService service;
  std::vector<boost::shared_ptr<CountingListener>> listeners;
  for (std::int64_t i = 0; i < state.range(1); ++i) {
    listeners.push_back(boost::make_shared<CountingListener>());
    service.addListener("topicConnectedToRemote", listeners.back());
  }
  const std::string data = "123456789012";
  for (auto _ : state) {
    // Every listener gets its target before the first notification is published.
    for (auto& l : listeners) l->expect(batch);
    for (std::int64_t i = 0; i < batch; ++i) service.notify("topicConnectedToRemote", data);
    for (auto& l : listeners) l->wait();
  }
  // Items are published notifications, not deliveries: with 1000 notifications and 4 listeners an
  // iteration counts 1000, though 4000 calls are awaited.
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_TopicPublishToDeliver)
    ->Args({1, 1})
    ->Args({1000, 1})
    ->Args({1000, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
