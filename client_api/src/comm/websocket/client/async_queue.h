// A queue that pairs produced items with waiting consumers and completes each consumer on an
// IO service: never inside `push`, `asyncPop` or `stop`. Items and waiters are each served
// oldest first, one completion at a time; at most `capacity` items wait for a consumer. All
// operations are thread-safe.
//
// Includes Asio: meant for the implementation files that own a queue, not for headers.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "util/tarvo_error.h"

namespace tarvo {

template <class Item>
class AsyncQueue {
 public:
  // Gets TarvoError 0 and the item, or TarvoError 2 ("stopped") and an empty item.
  using Callback = std::function<void(const boost::system::error_code&, const Item&)>;

  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
  // Pairs completed one after the other in one posted job before the rest goes to the back of
  // the IO service's queue, so a busy queue does not hold a worker from other work.
  static constexpr std::size_t kDeliveriesPerWake = 32;

  explicit AsyncQueue(boost::asio::io_context& executor, std::size_t capacity = kUnlimited)
      : shared_(std::make_shared<Shared>(executor, capacity)) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Stores the item for the oldest waiter (or a later one). False, and the item dropped, once
  // stopped or when `capacity` items already wait.
  bool push(Item item) {
    {
      std::lock_guard<std::mutex> guard(shared_->mutex);
      if (shared_->stopped || shared_->items.size() >= shared_->capacity) return false;
      shared_->items.push_back(std::move(item));
    }
    dispatch(shared_);
    return true;
  }

  // Waits for the next item; after `stop` the callback is posted with "stopped". A callback
  // that asks for the next item while it runs gets it in the same posted job when one is
  // stored (at most kDeliveriesPerWake in a row), not through another round of the IO service.
  void asyncPop(Callback callback) {
    {
      std::lock_guard<std::mutex> guard(shared_->mutex);
      if (shared_->stopped) {
        postStopped(shared_->executor, std::move(callback));
        return;
      }
      shared_->waiters.push_back(std::move(callback));
    }
    dispatch(shared_);
  }

  // Refuses later items, posts every waiter (oldest first) with "stopped" and discards the
  // stored items. A second call does nothing.
  void stop() {
    std::deque<Callback> waiters;
    std::deque<Item> items;
    {
      std::lock_guard<std::mutex> guard(shared_->mutex);
      if (shared_->stopped) return;
      shared_->stopped = true;
      waiters.swap(shared_->waiters);
      items.swap(shared_->items);
    }
    for (Callback& waiter : waiters) postStopped(shared_->executor, std::move(waiter));
  }

 private:
  // Kept by the posted delivery job too, so the queue may go while one is pending.
  struct Shared {
    Shared(boost::asio::io_context& io, std::size_t bound) : executor(io), capacity(bound) {}
    boost::asio::io_context& executor;
    const std::size_t capacity;
    std::mutex mutex;
    std::deque<Callback> waiters;
    std::deque<Item> items;
    bool stopped = false;
    bool delivering = false;  // a delivery job is posted or running
  };

  // Posts the delivery job when a pair is ready and none is posted or running; every push and
  // asyncPop calls it, and the job looks again under the lock before it ends, so no pair is
  // left behind.
  static void dispatch(const std::shared_ptr<Shared>& shared) {
    {
      std::lock_guard<std::mutex> guard(shared->mutex);
      if (shared->delivering || shared->waiters.empty() || shared->items.empty()) return;
      shared->delivering = true;
    }
    boost::asio::post(shared->executor, [shared] { deliver(shared); });
  }

  // Completes the oldest waiter with the oldest item while both are there, one at a time and
  // outside the lock.
  static void deliver(const std::shared_ptr<Shared>& shared) {
    for (std::size_t delivered = 0;; ++delivered) {
      Callback waiter;
      Item item;
      {
        std::lock_guard<std::mutex> guard(shared->mutex);
        if (shared->stopped || shared->waiters.empty() || shared->items.empty()) {
          shared->delivering = false;
          return;
        }
        if (delivered == kDeliveriesPerWake) {
          boost::asio::post(shared->executor, [shared] { deliver(shared); });
          return;
        }
        waiter = std::move(shared->waiters.front());
        shared->waiters.pop_front();
        item = std::move(shared->items.front());
        shared->items.pop_front();
      }
      waiter(makeTarvoErrorCode(tarvoerr::success), item);
    }
  }

  static void postStopped(boost::asio::io_context& executor, Callback callback) {
    boost::asio::post(executor, [callback = std::move(callback)]() {
      callback(makeTarvoErrorCode(tarvoerr::stopped), Item());
    });
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvo
