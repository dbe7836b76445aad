// Test double of a framing kind: every request transmission is recorded and answered by a
// script (its result, and what the "transport" then delivers), so that the base class's
// request/response exchange can be driven through its edge cases. Its readiness, its kind of
// transport and, for the users of a framing, a whole exchange's outcome can be set too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comm/framing/framing.h"
#include "util/buffer.h"

namespace tarvo::test {

class ScriptedFraming : public Framing {
 public:
  struct Transmission {
    std::vector<std::uint8_t> request;
    std::uint16_t tag = 0;
    bool reused = false;  // a sequence number to reuse was given
    std::int32_t retransmission = 0;
    std::uint16_t sequence = 0;  // the number the packet was given (when it was built)
    FramingResult result = FramingResult::OK;
    std::chrono::steady_clock::time_point at;
  };
  // Called after each transmission (outside the double's lock) with its index.
  using Reaction = std::function<void(ScriptedFraming&, const Transmission&, std::size_t)>;

  explicit ScriptedFraming(const std::string& id = "(1.2.3)") : Framing("Scripted", id) {}

  // Replaces a whole request/response exchange: gets the buffer with the request (position
  // after it), leaves the answer in it the same way and returns the exchange's result.
  using Exchange = std::function<FramingResult(Buffer& buf)>;

  int getConnectionType() override { return kind_.load(); }
  bool isReady() override { return ready_.load(); }
  bool usesTags() override { return true; }
  int stateFlags() override { return flags_.load(); }
  FramingResult framingClose() override {
    closes_.fetch_add(1);
    flags_.store(kStateClosed);
    notifyReceiveEvent();
    return closeResult_.load();
  }
  // A plain send is recorded (bytes and tag) and answered with the set result.
  FramingResult sendWithPayloads(Buffer& out, std::uint16_t tag, bool,
                                 const std::vector<std::shared_ptr<Payload>>&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.assign(out.begin(), out.position());
    sentTag_ = tag;
    return sendResult_;
  }

  FramingResult sendRequest(OBufferOwner& request, std::uint16_t tag,
                            const std::uint16_t* reuseSequence, std::int32_t retransmission,
                            std::uint16_t* sequenceUsed) override {
    Transmission t;
    std::size_t index = 0;
    Reaction reaction;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      index = transmissions_.size();
      t.request = request.data();
      t.tag = tag;
      t.reused = reuseSequence != nullptr;
      t.retransmission = retransmission;
      t.result = index < results_.size() ? results_[index] : FramingResult::OK;
      t.at = std::chrono::steady_clock::now();
      // A packet is built for OK and SEND_BUSY: it gets a number.
      if (t.result == FramingResult::OK || t.result == FramingResult::SEND_BUSY) {
        t.sequence = reuseSequence != nullptr ? *reuseSequence : nextSequence_++;
        *sequenceUsed = t.sequence;
      }
      transmissions_.push_back(t);
      reaction = reaction_;
    }
    if (reaction) reaction(*this, t, index);
    return t.result;
  }

  FramingResult sendRecv(Buffer& buf, std::uint16_t* tag, std::int32_t msecWait,
                         std::int32_t millisecXmit) override {
    Exchange exchange;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      exchange = exchange_;
    }
    if (exchange) return exchange(buf);
    return Framing::sendRecv(buf, tag, msecWait, millisecXmit);
  }
  using Framing::sendRecv;

  bool takeNotification(std::uint32_t* code, std::uint16_t* value) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (notifications_.empty()) return false;
    *code = notifications_.front().first;
    *value = notifications_.front().second;
    notifications_.pop_front();
    return true;
  }

  // Script.
  void setResults(std::vector<FramingResult> results) {
    std::lock_guard<std::mutex> guard(mutex_);
    results_ = std::move(results);
  }
  void setReaction(Reaction reaction) {
    std::lock_guard<std::mutex> guard(mutex_);
    reaction_ = std::move(reaction);
  }
  void setFlags(int flags) { flags_.store(flags); }
  void setReady(bool ready) { ready_.store(ready); }
  void setKind(int kind) { kind_.store(kind); }
  void setExchange(Exchange exchange) {
    std::lock_guard<std::mutex> guard(mutex_);
    exchange_ = std::move(exchange);
  }
  int closeCount() const { return closes_.load(); }
  void setCloseResult(FramingResult result) { closeResult_.store(result); }
  void setSendResult(FramingResult result) {
    std::lock_guard<std::mutex> guard(mutex_);
    sendResult_ = result;
  }
  std::vector<std::uint8_t> sent() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
  }
  std::uint16_t sentTag() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sentTag_;
  }
  // What the transport hands over.
  void deliver(std::uint16_t sequence, std::vector<std::uint8_t> data,
               std::uint16_t tag = kTagUserData) {
    getReceiveQueue()->push(FramingBuffer{std::move(data), tag, sequence});
  }
  void notify(std::uint32_t code, std::uint16_t value) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      notifications_.emplace_back(code, value);
    }
    notifyReceiveEvent();
  }

  std::vector<Transmission> transmissions() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return transmissions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FramingResult> results_;
  Reaction reaction_;
  std::vector<Transmission> transmissions_;
  std::deque<std::pair<std::uint32_t, std::uint16_t>> notifications_;
  std::uint16_t nextSequence_ = 40;
  std::atomic<int> flags_{0};
  std::atomic<bool> ready_{true};
  std::atomic<int> kind_{7};
  std::atomic<int> closes_{0};
  std::atomic<FramingResult> closeResult_{FramingResult::CLOSED};
  FramingResult sendResult_ = FramingResult::SEND_FAIL;
  std::vector<std::uint8_t> sent_;
  std::uint16_t sentTag_ = 0xFFFF;
  Exchange exchange_;
};

}  // namespace tarvo::test
