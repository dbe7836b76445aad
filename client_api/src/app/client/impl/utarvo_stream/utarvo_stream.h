// The stream behind a stream handle of the C interface: one reliable byte stream from this
// client to a device, opened by device name on a logged-in session.
//
//   UTarvoStream stream(session, "device.example");
//   if (stream.open() != resultOk) ...              // connects (or reuses), then opens
//   stream.write(bytes, n);                          // returns once all bytes are queued
//   stream.setReceiveTimeout(300);
//   stream.readIntoBuf(buffer, sizeof buffer, got);  // waits up to 300 ms for data
//   stream.close();                                  // graceful, at most closeWaitMs
//
// Every call blocks its caller. At most one read and one write may run on one stream at a time
// (the caller keeps to that); any number of streams run side by side. `openStreamOnConnection`
// opens a stream on a connection the caller already has (the tunnel workers use it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvo {

class AbstractConnection;
class Framing;
class SessionInterface;
class StreamingInterface;

enum UTarvoStreamResult : int {
  resultOk = 0,
  resultFailed = 1,                // the open failed, or a read failed
  resultConnectFailed = 2,         // no connection to the device
  resultStreamingUnsupported = 3,  // the peer is not a micro device
  resultBufferFull = 4,            // (not produced here)
  resultStreamClosed = 5,          // the stream is closed (also: the peer finished sending)
  resultAborted = 6,               // the stream failed (reset)
};

// The fixed waits of an open, a close and a read; tests shorten them.
struct UTarvoStreamTimings {
  std::int64_t framingWaitMs = 12500;  // for the connection's framing to be ready
  std::int32_t openWaitMs = 8000;      // for the stream's opening handshake
  std::int64_t closeWaitMs = 5000;     // for the closing handshake
  std::int64_t readPauseMs = 1;        // between read attempts that found nothing
};

class UTarvoStream {
 public:
  UTarvoStream(std::shared_ptr<SessionInterface> session, std::string host,
               UTarvoStreamTimings timings = {});
  // An open stream is aborted (a reset to the device) and its timer cycle ended: a client
  // stream otherwise lives on with its slot arrays.
  ~UTarvoStream();
  UTarvoStream(const UTarvoStream&) = delete;
  UTarvoStream& operator=(const UTarvoStream&) = delete;

  // Connects through the session's tunnel connection cache and opens the stream. Once only.
  // resultConnectFailed, resultStreamingUnsupported or resultFailed when it did not open.
  UTarvoStreamResult open();
  bool isOpen();
  // Up to 1400 bytes in a block from malloc (also for 0 bytes), which the caller frees. The
  // outputs are written on resultOk only.
  UTarvoStreamResult read(char** data, std::size_t* length);
  // Copies up to `length` bytes; waits for data as the receive time-out says (0: not at all,
  // -1: without limit, n: up to n ms, then resultOk with 0 bytes). resultStreamClosed once the
  // device's data ended and was all read; resultAborted after a reset.
  UTarvoStreamResult readIntoBuf(char* buffer, std::size_t length, std::size_t* readLength);
  // Returns once every byte sits in the stream's transmit slots (not when the device has
  // acknowledged them), or with resultStreamClosed when the stream closed or failed first.
  UTarvoStreamResult write(const char* data, std::size_t length);
  // Starts the close and repeats it until the stream is closed or closeWaitMs have passed;
  // always resultOk.
  UTarvoStreamResult close();
  // The kind code of the framing under the stream (Framing::getConnectionType); resultFailed
  // without a stream or when that framing is gone.
  UTarvoStreamResult connectionType(int* kind);
  int setReceiveTimeout(std::int32_t milliseconds);
  int setOption2Value(std::int32_t value);
  std::int32_t receiveTimeout() const { return receiveTimeout_.load(); }
  std::int32_t option2Value() const { return option2Value_.load(); }

  // API streams alive in the process.
  static long liveCount();

 private:
  std::shared_ptr<StreamingInterface> stream_;
  std::shared_ptr<SessionInterface> session_;
  const std::string host_;
  std::atomic<std::int32_t> receiveTimeout_{-1};
  std::atomic<std::int32_t> option2Value_{-1};
  const UTarvoStreamTimings timings_;
  std::weak_ptr<Framing> framing_;  // the framing the stream runs over
};

// Opens a stream on `connection` (a FramingConnectionAdapter): waits up to framingWaitMs for
// its framing to be ready, then has the framing's stream manager open a stream within
// openWaitMs. 0 with `stream` set, 1 when no stream opened (nothing is left behind).
int openStreamOnConnection(const std::shared_ptr<AbstractConnection>& connection,
                           std::shared_ptr<StreamingInterface>& stream,
                           const UTarvoStreamTimings& timings = {});

}  // namespace tarvo
