// NAT64 test: resolves the IPv4-only name reserved by RFC 7050 for IPv6 only. Any IPv6 answer
// was synthesised by a DNS64, and two answers that share their first 12 bytes and embed
// 192.0.0.170/171 show a predictable /96 prefix. The name and service are settings so that
// tests resolve locally. Thread-safe; the completion is posted exactly once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace tarvo::stun {

struct Nat64Result {
  bool predictable = false;
  bool present = false;
  boost::asio::ip::address_v6 prefix;  // scope id 0
};

// "No Nat64 available.", "Nat64 Present the Nat64 prefix is not predictable" or
// "Nat64 Present the Nat64 prefix is predictable the prefix is " and the prefix.
std::ostream& operator<<(std::ostream& out, const Nat64Result& result);

class Nat64Test : public std::enable_shared_from_this<Nat64Test> {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;

  static constexpr const char* kDefaultHost = "ipv4only.arpa";
  static constexpr const char* kDefaultService = "4242";

  // A test on the process IO service (or on `io`) resolving `host` with `service`.
  static std::shared_ptr<Nat64Test> create(const std::string& host = kDefaultHost,
                                           const std::string& service = kDefaultService);
  static std::shared_ptr<Nat64Test> create(boost::asio::io_context& io, const std::string& host,
                                           const std::string& service);

  Nat64Test(boost::asio::io_context& io, std::string host, std::string service);
  Nat64Test(const Nat64Test&) = delete;
  Nat64Test& operator=(const Nat64Test&) = delete;

  // Starts the resolution (IPv6, UDP, AI_ADDRCONFIG). The handler gets the resolver's error,
  // or success.
  void start(Handler handler);
  // Cancels the resolution; a pending handler gets TarvoError 2 "stopped" and the result stays
  // unchanged.
  void stop();
  Nat64Result result() const;

  // The finding for the IPv6 answers in the resolver's order.
  static Nat64Result evaluate(const std::vector<boost::asio::ip::address_v6>& addresses);

 private:
  void handleResolve(const boost::system::error_code& error,
                     const boost::asio::ip::udp::resolver::results_type& results);
  void complete(const boost::system::error_code& error);

  Nat64Result result_;
  boost::asio::io_context& io_;
  Handler handler_;
  boost::asio::ip::udp::resolver resolver_;
  mutable std::mutex mutex_;
  std::string host_;
  std::string service_;
};

}  // namespace tarvo::stun
