// The framing of a connection to a legacy micro device on the local network: each request
// travels as one dialogue of the micro connection and the dialogue's result becomes a framing
// result. It sends nothing on its own and has no receive traffic, tags, encryption or streams.
//
// Threads: `sendRecv` blocks its caller for the dialogue; the micro connection serialises
// dialogues. `framingClose` may be called from any thread and ends a running dialogue.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "comm/framing/framing.h"

namespace tarvo {

class UTarvoConnection;

class FramingMicroLocal : public Framing {
 public:
  // `kind` labels the receive queue ("ClientPeer"), `name` is the connection's name.
  static std::shared_ptr<FramingMicroLocal> create(const std::string& kind, const std::string& name,
                                                   std::shared_ptr<UTarvoConnection> ucon);
  // Only drops the reference to the micro connection.
  ~FramingMicroLocal() override;

  int getConnectionType() override { return 2; }
  bool usesTags() override { return false; }
  bool isReliable() override { return false; }
  // 0 while the micro connection is held and open, else 1 (closed).
  int stateFlags() override;
  // Closes and releases the micro connection; CLOSED, also when it was closed before.
  FramingResult framingClose() override;
  // Not supported: INV_OP, nothing is sent.
  FramingResult sendWithPayloads(Buffer& out, std::uint16_t tag, bool anyTag,
                                 const std::vector<std::shared_ptr<Payload>>& extra) override;
  using Framing::sendRecv;
  // One dialogue with the used part of `buf` as the request. OK / APP_EXCEPTION: the used part
  // is the answer. RECV_FAIL: `buf` is emptied. SEND_FAIL: `buf` keeps the request. CLOSED
  // after `framingClose`. `tag` is not used.
  FramingResult sendRecv(Buffer& buf, std::uint16_t* tag, std::int32_t msecWait,
                         std::int32_t millisecXmit) override;

 private:
  FramingMicroLocal(const std::string& kind, const std::string& name,
                    std::shared_ptr<UTarvoConnection> ucon);

  std::mutex uconLock_;
  std::shared_ptr<UTarvoConnection> ucon_;
};

}  // namespace tarvo
