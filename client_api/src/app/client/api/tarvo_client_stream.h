// The stream facade: the singleton behind the seven stream functions of the C interface. It
// turns a session handle and a device name into an API stream (`UTarvoStream`), hands out a
// stream handle, keeps the stream in its container until the handle is closed, and maps the
// stream's results to statuses (`toApiStatus`).
//
// Every operation but open first asks the client facade whether the library is started (3),
// then looks the handle up (15 when unknown). The container's lock is held only to find, add
// or erase, never while a stream operation runs, so different streams, and a read and a write
// on one stream, run in parallel. A handle closed while another thread reads or writes on it is
// gone at once; the running call finishes on the stream it holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "app/client/impl/utarvo_stream/utarvo_stream.h"
#include "tarvo_client_api.h"

namespace tarvo {

// A stream result to its status: 0, 18, 13, 14, 17, 25, 24 for results 0 to 6; anything else
// 18.
int toApiStatus(UTarvoStreamResult result);

// The open streams by handle. Handles come from a process-wide counter (never 0, never reused
// while the process runs), so a closed handle stays unknown even when a new stream takes the
// old one's memory.
class StreamContainer {
 public:
  // Stores the stream under a fresh handle and returns the handle.
  TarvoStreamHandle add(std::shared_ptr<UTarvoStream> stream);
  // The handle's stream; empty when unknown.
  std::shared_ptr<UTarvoStream> find(TarvoStreamHandle handle);
  // Forgets the handle; false when unknown.
  bool erase(TarvoStreamHandle handle);
  // Forgets every handle; the streams are released after the lock is let go.
  void clear();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<TarvoStreamHandle, std::shared_ptr<UTarvoStream>> streams_;
};

class TarvoClientStream {
 public:
  TarvoClientStream();
  ~TarvoClientStream();
  TarvoClientStream(const TarvoClientStream&) = delete;
  TarvoClientStream& operator=(const TarvoClientStream&) = delete;

  // 0 with the handle written; 3; 4 unknown session; 13, 14, 18 when the stream did not open
  // (the handle is not written). `deviceHost` may be a device URL: its host is the device.
  int streamOpen(TarvoStreamHandle* stream, TarvoSessionHandle session, const char* deviceHost);
  // Up to 1400 bytes in a block the caller frees with tarvoFree (also for 0 bytes). 0; 3; 15;
  // 18; 24; 25.
  int streamRead(TarvoStreamHandle stream, char** data, int* length);
  // 0; 3; 15; 18; 20 (negative size, or no buffer); 24; 25.
  int streamReadIntoBuf(TarvoStreamHandle stream, char* buffer, int bufferSize, int* length);
  // Blocks until all bytes are queued. 0; 3; 15; 20 (negative length, or no data); 25.
  int streamWrite(TarvoStreamHandle stream, const char* data, int length);
  // Option 1 (receive time-out, ms) and 2 (stored only) take a 4-byte value. 0; 3; 15; 22; 23.
  int streamSetOption(TarvoStreamHandle stream, int option, const void* value, int valueLength);
  // 0 with the type written (0 LAN, 1 direct UDP, 2 relayed, 3 other, 4 relayed after the
  // unencrypted gateway handshake); 3; 15; 18 when the connection is gone.
  int streamConnectionType(TarvoStreamHandle stream, int* type);
  // Closes gracefully (at most the close wait) and forgets the handle. 0; 3; 15.
  int streamClose(TarvoStreamHandle stream);
  // The stream step of tarvoShutdown: forgets every handle, releasing the streams (each open
  // one is reset).
  void shutdown();

  // 3 before start-up; else 0, with the handle's stream or an empty pointer.
  int getStream(TarvoStreamHandle handle, std::shared_ptr<UTarvoStream>& stream);
  // The waits the streams opened from now on use (tests shorten them).
  void setTimings(const UTarvoStreamTimings& timings);
  std::size_t openCount() { return container_->size(); }

 private:
  std::unique_ptr<StreamContainer> container_;
  std::mutex timingsMutex_;
  UTarvoStreamTimings timings_;
};

// The connection type the C interface reports for a framing's kind code.
int streamConnectionTypeOf(int kind);

std::shared_ptr<TarvoClientStream> clientStream(bool reset = false);

}  // namespace tarvo
