// Test double of the connection factory for the session's caches: counts the connects per
// host and answers each with the outcome set for its host (a micro-device connection by
// default). A host can be held: its connects wait until it is released or `abortAll` runs
// (then 7003). The connections it made are kept for the test to inspect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/common/connection/connection_factory.h"
#include "base/error_catalogue.h"
#include "support/counting_connection.h"

namespace tarvo::test {

class CountingConnectionFactory : public ConnectionFactory {
 public:
  struct Outcome {
    bool ok = true;
    bool microDevice = true;  // for a success
    std::int32_t error = OK;  // for a failure
  };
  static Outcome micro() { return Outcome{}; }
  static Outcome nonMicro() { return Outcome{true, false, OK}; }
  static Outcome failure(std::int32_t error) { return Outcome{false, true, error}; }

  void setOutcome(const std::string& host, Outcome outcome) {
    std::lock_guard<std::mutex> guard(mutex_);
    outcomes_[host] = outcome;
  }
  // Connects to `host` wait until release(host) or abortAll.
  void hold(const std::string& host) {
    std::lock_guard<std::mutex> guard(mutex_);
    held_.insert(host);
  }
  void release(const std::string& host) {
    std::lock_guard<std::mutex> guard(mutex_);
    held_.erase(host);
    changed_.notify_all();
  }

  bool createConnection(std::shared_ptr<AbstractConnection>& connection, const std::string& host,
                        std::int32_t& error) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++connects_[host];
    ++waiting_[host];
    changed_.notify_all();
    const std::uint64_t generation = aborts_;
    const bool released = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return held_.count(host) == 0 || aborts_ != generation;
    });
    --waiting_[host];
    if (!released || aborts_ != generation) {
      error = USER_ABORT;
      return false;
    }
    const auto found = outcomes_.find(host);
    const Outcome outcome = found == outcomes_.end() ? Outcome{} : found->second;
    if (!outcome.ok) {
      error = outcome.error;
      return false;
    }
    auto made = std::make_shared<CountingConnection>(outcome.microDevice);
    made->setName(host);
    made_.push_back(made);
    connection = made;
    error = OK;
    return true;
  }
  bool abortAll() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++aborts_;
    changed_.notify_all();
    return true;
  }

  int connects(const std::string& host) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = connects_.find(host);
    return found == connects_.end() ? 0 : found->second;
  }
  // Waits (bounded) until `count` connects to `host` are inside createConnection.
  bool waitForWaiting(const std::string& host, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return waiting_[host] >= count; });
  }
  std::vector<std::shared_ptr<CountingConnection>> made() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return made_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Outcome> outcomes_;
  std::set<std::string> held_;
  std::map<std::string, int> connects_;
  std::map<std::string, int> waiting_;
  std::uint64_t aborts_ = 0;
  std::vector<std::shared_ptr<CountingConnection>> made_;
};

}  // namespace tarvo::test
