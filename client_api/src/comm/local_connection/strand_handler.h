// Completion handlers of the UDP socket wrapper are type-erased, which drops an executor bound
// with bind_executor: a local connect's socket completions are handed to its strand explicitly.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace tarvo {

// A socket handler that runs `handler(error, bytes)` on `strand`.
template <class Strand, class Handler>
auto onStrand(const Strand& strand, Handler handler) {
  return [strand, handler = std::move(handler)](const boost::system::error_code& error,
                                                std::size_t bytes) {
    boost::asio::dispatch(strand, [handler, error, bytes]() mutable { handler(error, bytes); });
  };
}

}  // namespace tarvo
