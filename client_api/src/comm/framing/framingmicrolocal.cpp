/*
 * Maps each request onto one blocking dialogue of a micro connection and translates the outcome
 * into a framing result. The connection pointer is the only shared state: methods copy or take it
 * under uconLock_ and then work without the lock. This lets a close come in while a dialogue is
 * still running. Closing empties the pointer, after which requests and state queries report
 * closed.
 */
#include "comm/framing/framingmicrolocal.h"

#include <utility>

#include "base/log.h"
#include "comm/framing/utarvoconnection.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(MICROPROTO)

namespace tarvo {

std::shared_ptr<FramingMicroLocal> FramingMicroLocal::create(
    const std::string& kind, const std::string& name, std::shared_ptr<UTarvoConnection> ucon) {
  return std::shared_ptr<FramingMicroLocal>(new FramingMicroLocal(kind, name, std::move(ucon)));
}

FramingMicroLocal::FramingMicroLocal(const std::string& kind, const std::string& name,
                                     std::shared_ptr<UTarvoConnection> ucon)
    : Framing(kind, name), ucon_(std::move(ucon)) {}

FramingMicroLocal::~FramingMicroLocal() = default;

int FramingMicroLocal::stateFlags() {
  std::shared_ptr<UTarvoConnection> ucon;
  {
    std::lock_guard<std::mutex> guard(uconLock_);
    ucon = ucon_;
  }
  // Asked on the copy with the lock already released, so a slow answer does not hold up other
  // threads.
  return (ucon && ucon->isOpen()) ? 0 : kStateClosed;
}

FramingResult FramingMicroLocal::framingClose() {
  std::shared_ptr<UTarvoConnection> ucon;
  {
    std::lock_guard<std::mutex> guard(uconLock_);
    // The swap gives the pointer to one caller only; a second close finds it empty and just warns.
    ucon.swap(ucon_);
  }
  if (!ucon) {
    TLOG(warn) << "Trying to close already closed connection";
    return FramingResult::CLOSED;
  }
  // A sendRecv in progress has its own reference, so the connection object outlives this close
  // until the dialogue returns.
  ucon->close();
  ucon.reset();
  notifyReceiveEvent();
  return FramingResult::CLOSED;
}

FramingResult FramingMicroLocal::sendWithPayloads(Buffer&, std::uint16_t, bool,
                                                  const std::vector<std::shared_ptr<Payload>>&) {
  return FramingResult::INV_OP;
}

FramingResult FramingMicroLocal::sendRecv(Buffer& buf, std::uint16_t*, std::int32_t msecWait,
                                          std::int32_t millisecXmit) {
  std::shared_ptr<UTarvoConnection> ucon;
  {
    std::lock_guard<std::mutex> guard(uconLock_);
    ucon = ucon_;
  }
  if (!ucon) {
    // Closed before: there is no micro connection to carry the request.
    TLOG(warn) << id() << " sendRecv() on a closed framing";
    return FramingResult::CLOSED;
  }
  std::uint32_t responseLength = 0;
  // The used part goes out as the request, while the full size tells how much room the buffer has.
  const UTarvoConnection::DialogueResult result = ucon->dialogue(
      buf.begin(), static_cast<std::uint32_t>(buf.size()), static_cast<std::uint32_t>(buf.used()),
      responseLength, msecWait, millisecXmit);
  TLOG(trace) << "ucon_->dialogue() finished, res == " << static_cast<int>(result)
              << ", rdLen == " << responseLength;
  switch (result) {
    case UTarvoConnection::DLG_OK:
      // Moving the position makes the answer the used part: a responseLength of 200 leaves 200
      // used bytes. If the move is refused, the result becomes RECV_FAIL.
      if (buf.goTo(buf.begin() + responseLength)) return FramingResult::OK;
      TLOG(error) << "DLG_OK: buf.goForw() failed";
      break;
    case UTarvoConnection::DLG_DEVICE_ERROR:
      if (buf.goTo(buf.begin() + responseLength)) return FramingResult::APP_EXCEPTION;
      TLOG(error) << "DLG_DEVICE_ERROR: buf.goForw() failed";
      break;
    case UTarvoConnection::DLG_RECEIVE_FAILURE:
      TLOG(trace) << "DLG_RECEIVE_FAILURE";
      break;
    case UTarvoConnection::DLG_SEND_FAILURE:
      // Returns before the reset below, so the caller still has the request and can send it again.
      return FramingResult::SEND_FAIL;
    default:
      TLOG(error) << "Unexpected result from dialogue(): " << static_cast<int>(result);
      break;
  }
  // Reached for receive failures, unexpected results and refused lengths; emptying the buffer
  // keeps leftover bytes from being read as an answer.
  buf.reset();
  TLOG(trace) << "Returning RECV_FAIL";
  return FramingResult::RECV_FAIL;
}

}  // namespace tarvo
