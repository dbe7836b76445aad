// The packet interface of one web-socket connection of the relayed transport, as the channel
// and endpoint code hold it. The web-socket client's connection implements it; its completions
// are posted to the library's shared IO service, never run inside the initiating call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/system/error_code.hpp>

#include "base/endpoint_reference.h"

namespace tarvo {

class WebsocketConnection : public EndpointConnection {
 public:
  using SendHandler = std::function<void(const boost::system::error_code&)>;
  using ReceiveHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

  // Closes the connection; pending receives then fail.
  virtual void close() = 0;
  // Sends length bytes as one packet; the bytes are not used after the call returns. The
  // handler gets the send's result.
  virtual void asyncSendPacket(const std::uint8_t* data, std::size_t length,
                               SendHandler handler) = 0;
  // Copies the next packet into buffer (capacity bytes) and completes with its length, or with
  // an error and 0 when the connection ends. The buffer must live until the handler runs.
  virtual void asyncRecvPacket(std::uint8_t* buffer, std::size_t capacity,
                               ReceiveHandler handler) = 0;
  virtual ~WebsocketConnection() = default;
};

}  // namespace tarvo
