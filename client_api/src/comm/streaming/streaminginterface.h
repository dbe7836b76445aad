// One reliable byte stream as its users see it: synchronous and asynchronous reads, writes and
// closes. Completions run on the process-wide IO service, never inside the call that started
// the operation and never under the stream's lock.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarvo {

// Result of the synchronous `write` and `read`.
enum StreamResult : int {
  streamOk = 0,          // bytes were moved
  streamWouldBlock = 2,  // read only: nothing to read now
  streamClosed = 6,      // the stream is closed, or the peer finished sending
  streamFailed = 7,      // any other failure
};

class StreamingInterface {
 public:
  using IoCompletion = std::function<void(const boost::system::error_code&, std::size_t)>;
  using CloseCompletion = std::function<void(const boost::system::error_code&)>;

  virtual ~StreamingInterface() = default;

  // Queues what the stream takes now (possibly 0 bytes); `*written` is set on streamOk only.
  virtual StreamResult write(const std::uint8_t* data, std::size_t length,
                             std::size_t* written) = 0;
  // Copies readable bytes; `*read` is set on streamOk and streamWouldBlock only.
  virtual StreamResult read(std::uint8_t* buffer, std::size_t length, std::size_t* read) = 0;
  // Completes once some bytes were read (or with the stream's error). One pending at a time.
  virtual void asyncReadSome(std::uint8_t* buffer, std::size_t length, IoCompletion done) = 0;
  // Completes once some bytes were queued. One pending write (some or all) at a time.
  virtual void asyncWriteSome(const std::uint8_t* data, std::size_t length, IoCompletion done) = 0;
  // Completes once all bytes were queued, or with the first error and the count so far.
  virtual void asyncWriteAll(const std::uint8_t* data, std::size_t length, IoCompletion done) = 0;
  // Starts a graceful close; completes when the stream is closed.
  virtual void asyncClose(CloseCompletion done) = 0;
  virtual bool hasData() { return true; }
  // Starts (or continues) a graceful close; true when the stream is closed now.
  virtual bool close() = 0;
  // Aborts the stream (a reset to the peer); always true.
  virtual bool forceClose() = 0;
  virtual bool shutdown() = 0;
  virtual bool isOpen() = 0;
  virtual bool isClosed() = 0;
  virtual bool isWritable() = 0;
  // Ends the stream's timer cycle; the owner's last act.
  virtual void cancel() = 0;
  virtual std::uint16_t getTag() = 0;
};

}  // namespace tarvo
