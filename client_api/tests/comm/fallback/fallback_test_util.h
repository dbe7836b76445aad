// Shared pieces of the relay tests: completions waited for across threads, the key pairs of a
// client and a gateway, and contexts for the handshake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "comm/fallback/fb_connection_base.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "support/test_pki.h"

namespace tarvo::test {

// The completions of asynchronous operations, with whether each ran on the thread that started
// the operation.
class Completions {
 public:
  struct Result {
    boost::system::error_code error;
    std::size_t count = 0;
    std::thread::id thread;
  };

  void add(const boost::system::error_code& error, std::size_t count = 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    results_.push_back({error, count, std::this_thread::get_id()});
    changed_.notify_all();
  }
  // A handler for operations that report only an error code.
  std::function<void(const boost::system::error_code&)> errorHandler() {
    return [this](const boost::system::error_code& error) { add(error); };
  }
  std::function<void(const boost::system::error_code&, std::size_t)> countHandler() {
    return [this](const boost::system::error_code& error, std::size_t count) { add(error, count); };
  }
  bool waitFor(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return results_.size() >= count; });
  }
  std::vector<Result> results() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return results_;
  }
  Result at(std::size_t index) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return index < results_.size() ? results_[index] : Result{};
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return results_.size();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Result> results_;
};

// Keeps one thread of an IO service busy from construction until `release` (at the latest when
// it goes), e.g. the only thread of a one-thread service, to show what waits for that thread.
class IoThreadHold {
 public:
  explicit IoThreadHold(boost::asio::io_context& io) {
    boost::asio::post(io, [began = began_, released = released_] {
      began->add({});
      released.wait();
    });
  }
  ~IoThreadHold() { release(); }
  IoThreadHold(const IoThreadHold&) = delete;
  IoThreadHold& operator=(const IoThreadHold&) = delete;

  // True once the thread is held (bounded wait).
  bool began() const { return began_->waitFor(1); }
  void release() {
    if (released_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      release_.set_value();
    }
  }

 private:
  std::shared_ptr<Completions> began_ = std::make_shared<Completions>();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// A client and a gateway, each with a 1024-bit key pair and a self-signed certificate.
struct RelayKeys {
  RelayKeys()
      : clientCertificate(toCertificate(
            makeCertificate(certFields("Relay Client", "client@example.com"), cachedRsaKey(5))
                .get(),
            cachedRsaKey(5))),
        gatewayCertificate(toCertificate(
            makeCertificate(certFields("Relay Gateway"), cachedRsaKey(6)).get(), cachedRsaKey(6))),
        gatewayPublic(toCertificate(
            makeCertificate(certFields("Relay Gateway"), cachedRsaKey(6)).get(), nullptr)),
        clientPublic(toCertificate(
            makeCertificate(certFields("Relay Client", "client@example.com"), cachedRsaKey(5))
                .get(),
            nullptr)) {}

  // The client's side: its own key pair and the gateway's certificate.
  std::shared_ptr<CryptoContext> clientContext() const {
    auto context = makeCryptoContext();
    context->setLocalCertificate(clientCertificate);
    context->setRemoteCertificate(gatewayPublic);
    return context;
  }
  // The gateway's side: its own key pair and the client's certificate.
  std::shared_ptr<CryptoContext> gatewayContext() const {
    auto context = makeCryptoContext();
    context->setLocalCertificate(gatewayCertificate);
    context->setRemoteCertificate(clientPublic);
    return context;
  }

  std::shared_ptr<Certificate> clientCertificate;
  std::shared_ptr<Certificate> gatewayCertificate;
  std::shared_ptr<Certificate> gatewayPublic;
  std::shared_ptr<Certificate> clientPublic;
};

inline GatewayConnectionId gatewayId(std::uint8_t first = 0xA0) {
  std::vector<std::uint8_t> bytes(20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return GatewayConnectionId(bytes);
}

inline Nsi testNsi() { return Nsi{0x01020304u, 0x05060708u, 0x1112131415161718ull}; }

}  // namespace tarvo::test
