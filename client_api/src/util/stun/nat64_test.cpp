/*
 * Runs one asynchronous IPv6 lookup and derives from its answers whether NAT64 is present and its
 * prefix predictable. The path is start, handleResolve, evaluate, complete; stop can end it
 * earlier. A non-empty handler_ marks a test still waiting to report, and whichever of complete
 * and stop takes it first under mutex_ posts the only completion.
 */
#include "util/stun/nat64_test.h"

#include <algorithm>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

namespace tarvo::stun {

namespace asio = boost::asio;
using boost::system::error_code;

std::ostream& operator<<(std::ostream& out, const Nat64Result& result) {
  if (!result.present) return out << "No Nat64 available.";
  out << "Nat64 Present";
  if (result.predictable) {
    return out << " the Nat64 prefix is predictable the prefix is " << result.prefix.to_string();
  }
  return out << " the Nat64 prefix is not predictable";
}

std::shared_ptr<Nat64Test> Nat64Test::create(const std::string& host, const std::string& service) {
  return create(TarvoIoService::getIoService(), host, service);
}

// Only builds the test; nothing is resolved until start is called.
std::shared_ptr<Nat64Test> Nat64Test::create(asio::io_context& io, const std::string& host,
                                             const std::string& service) {
  return std::make_shared<Nat64Test>(io, host, service);
}

Nat64Test::Nat64Test(asio::io_context& io, std::string host, std::string service)
    : io_(io), resolver_(io), host_(std::move(host)), service_(std::move(service)) {}

// The test must be owned by a shared_ptr, because the callback takes shared_from_this and so keeps
// the object alive until the resolver answers. Holding the mutex here also keeps the resolver call
// apart from the cancel in stop.
void Nat64Test::start(Handler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  handler_ = std::move(handler);
  resolver_.async_resolve(
      asio::ip::udp::v6(), host_, service_, asio::ip::udp::resolver::address_configured,
      [self = shared_from_this()](const error_code& error,
                                  const asio::ip::udp::resolver::results_type& results) {
        self->handleResolve(error, results);
      });
}

void Nat64Test::handleResolve(const error_code& error,
                              const asio::ip::udp::resolver::results_type& results) {
  if (error) {
    complete(error);
    return;
  }
  std::vector<asio::ip::address_v6> addresses;
  for (const auto& entry : results) {
    const asio::ip::address address = entry.endpoint().address();
    if (address.is_v6()) addresses.push_back(address.to_v6());
  }
  const Nat64Result found = evaluate(addresses);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A stopped test keeps its result unchanged.
    if (handler_) result_ = found;
  }
  // Comes after the result is stored, so a handler that calls result() sees the new finding.
  complete(makeTarvoErrorCode(tarvoerr::success));
}

// Only the first two addresses are compared. 64:ff9b::c000:aa and 64:ff9b::c000:ab share 12 bytes
// and continue with C0 00 00, so the prefix is predictable: 64:ff9b::. One address gives present
// alone. With two or more the prefix is filled in even when it is not predictable, so check that
// flag before using it.
Nat64Result Nat64Test::evaluate(const std::vector<asio::ip::address_v6>& addresses) {
  Nat64Result result;
  result.present = !addresses.empty();
  if (addresses.size() >= 2) {
    const asio::ip::address_v6::bytes_type first = addresses[0].to_bytes();
    const asio::ip::address_v6::bytes_type second = addresses[1].to_bytes();
    asio::ip::address_v6::bytes_type prefix = first;
    std::fill(prefix.begin() + 12, prefix.end(), 0);
    result.prefix = asio::ip::address_v6(prefix, 0);
    result.predictable = std::equal(first.begin(), first.begin() + 12, second.begin()) &&
                         first[12] == 0xC0 && first[13] == 0x00 && first[14] == 0x00;
  }
  return result;
}

void Nat64Test::complete(const error_code& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!handler_) return;
  // Posted, not called, because mutex_ is held: a handler that calls result() or stop() directly
  // from here would deadlock.
  asio::post(io_, [handler = std::move(handler_), error] { handler(error); });
  // A moved-from std::function has an unspecified state, so it must be emptied explicitly for the
  // handler_ checks to work.
  handler_ = nullptr;
}

void Nat64Test::stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  // The cancelled lookup still calls handleResolve, with an abort error; complete then finds no
  // handler and drops it.
  resolver_.cancel();
  if (!handler_) return;
  // A stopped test did not find out anything: it reports "stopped", never success.
  asio::post(io_,
             [handler = std::move(handler_)] { handler(makeTarvoErrorCode(tarvoerr::stopped)); });
  handler_ = nullptr;
}

Nat64Result Nat64Test::result() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return result_;
}

}  // namespace tarvo::stun
