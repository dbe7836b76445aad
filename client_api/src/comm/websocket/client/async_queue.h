// A queue that pairs produced items with waiting consumers and completes each consumer on an
// IO service: never inside `push`, `asyncPop` or `stop`. Items and waiters are each served
// oldest first; at most `capacity` items wait for a consumer. All operations are thread-safe.
//
// Includes Asio: meant for the implementation files that own a queue, not for headers.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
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

  explicit AsyncQueue(boost::asio::io_context& executor, std::size_t capacity = kUnlimited)
      : executor_(executor), capacity_(capacity) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Stores the item for the oldest waiter (or a later one). False, and the item dropped, once
  // stopped or when `capacity` items already wait.
  bool push(Item item) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopped_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    dispatch();
    return true;
  }

  // Waits for the next item; after `stop` the callback is posted with "stopped".
  void asyncPop(Callback callback) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopped_) {
        postStopped(std::move(callback));
        return;
      }
      waiters_.push_back(std::move(callback));
    }
    dispatch();
  }

  // Refuses later items, posts every waiter (oldest first) with "stopped" and discards the
  // stored items. A second call does nothing.
  void stop() {
    std::deque<Callback> waiters;
    std::deque<Item> items;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopped_) return;
      stopped_ = true;
      waiters.swap(waiters_);
      items.swap(items_);
    }
    for (Callback& waiter : waiters) postStopped(std::move(waiter));
  }

 private:
  // Completes at most one pair; every push and asyncPop calls it once, so no pair is left.
  void dispatch() {
    Callback waiter;
    Item item;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (waiters_.empty() || items_.empty()) return;
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
      item = std::move(items_.front());
      items_.pop_front();
    }
    boost::asio::post(executor_, [waiter = std::move(waiter), item = std::move(item)]() {
      waiter(makeTarvoErrorCode(tarvoerr::success), item);
    });
  }

  void postStopped(Callback callback) {
    boost::asio::post(executor_, [callback = std::move(callback)]() {
      callback(makeTarvoErrorCode(tarvoerr::stopped), Item());
    });
  }

  boost::asio::io_context& executor_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<Callback> waiters_;
  std::deque<Item> items_;
  bool stopped_ = false;
};

}  // namespace tarvo
