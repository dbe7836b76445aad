// One-shot timers that post messages into an application's automata list.
//
// Automata never sleep: to act later they arm a timer with a message; when it expires the
// message is posted with AutomataList::enqueueMessage and a worker delivers it. Timers cannot
// be cancelled or re-armed one by one; `stop` cancels all of them and a cancelled timer posts
// nothing. The channel runs its own IO service ("TimerChannel io service"), so timers keep
// firing however busy other IO services are. Create with std::make_shared.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/system/error_code.hpp>

#include "framework/channel.h"

class AutomataList;
class Message;

namespace tarvo {
class TarvoIoService;
}

// One armed timer. Holding or dropping it has no effect on the timer.
class TimerHandle;

class TimerChannel : public Channel, public std::enable_shared_from_this<TimerChannel> {
 public:
  // Starts the IO service at once with `workers` threads (0 is taken as 1). Keeps `list` alive.
  TimerChannel(std::shared_ptr<AutomataList> list, int workers);
  ~TimerChannel() override;

  // Sets `reason` to 0; true.
  bool initialise(std::int32_t& reason) override;
  // True: the IO service runs since construction.
  bool start() override;
  // Stops the IO service and joins its threads.
  void join() override;
  // Refuses further timers, cancels every pending one and joins the IO threads. No message is
  // posted after it returns. Must not be called from one of the channel's IO threads.
  void stop() override;
  std::string name() const override { return "TimerChannel"; }

  // Posts `message` after `delayMs` milliseconds (0 or less: at once). Empty handle, and the
  // message is dropped, when the channel is stopped. Any thread.
  std::shared_ptr<TimerHandle> setTimer(std::int32_t delayMs, std::shared_ptr<Message> message);
  // Cancels every pending timer (part of `stop`).
  void cancelAll();

  // Timers armed and not completed yet.
  std::size_t pendingCount() const;

 private:
  void onTimer(const boost::system::error_code& outcome, const std::shared_ptr<Message>& message,
               const std::shared_ptr<TimerHandle>& handle);

  mutable std::mutex mutex_;  // guards pending_ and stopped_
  std::shared_ptr<tarvo::TarvoIoService> ioService_;
  bool stopped_ = false;
  std::shared_ptr<AutomataList> list_;
  std::set<std::shared_ptr<TimerHandle>, std::owner_less<std::shared_ptr<TimerHandle>>> pending_;
};
