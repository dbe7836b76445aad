/*
 * Runs device streams for C callers, who know them only by handle. Opening resolves the session
 * through the client facade, opens a UTarvoStream and only then stores it in the StreamContainer,
 * which draws the handle. Later operations fetch a shared pointer through getStream and work on
 * the stream without the container's lock. One mutex guards the map and another the timings, and
 * the two are never held together. Closing a stream comes before forgetting its handle, while
 * shutdown just empties the container.
 */
#include "app/client/api/tarvo_client_stream.h"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/client/api/facade_holder.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/common/connection/session_interface.h"
#include "base/log.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {
namespace {

// Process-wide, so a handle is never handed out twice, whatever start-ups and shutdowns come.
std::atomic<TarvoStreamHandle> g_nextHandle{0};

}  // namespace

int toApiStatus(UTarvoStreamResult result) {
  // There is no default label, so compilers that check enum switches can point out a newly added
  // result. A value outside the enum falls through to the return below.
  switch (result) {
    case resultOk:
      return TARVO_OK;
    case resultFailed:
      return TARVO_FAILED;
    case resultConnectFailed:
      return TARVO_CONNECT_TO_HOST_FAILED;
    case resultStreamingUnsupported:
      return TARVO_STREAMING_UNSUPPORTED;
    case resultBufferFull:
      return TARVO_BUFFER_FULL;
    case resultStreamClosed:
      return TARVO_STREAM_CLOSED;
    case resultAborted:
      return TARVO_ABORTED;
  }
  return TARVO_FAILED;
}

// Folds the framing's codes into the fewer types of the C interface. For example, kinds 2 and 5
// both give 0 (LAN) and kind 6 gives 4, while an unlisted kind such as 0 gives 3 (other).
int streamConnectionTypeOf(int kind) {
  switch (kind) {
    case 2:
    case 5:
      return 0;
    case 4:
      return 1;
    case 1:
    case 3:
      return 2;
    case 6:
      return 4;
    default:
      return 3;
  }
}

// ---- StreamContainer

TarvoStreamHandle StreamContainer::add(std::shared_ptr<UTarvoStream> stream) {
  // fetch_add returns the value before the addition, so adding 1 gives the number this call has
  // claimed: the first handle is 1. Two threads get different numbers without a lock, even when
  // they add to different containers.
  TarvoStreamHandle handle = g_nextHandle.fetch_add(1) + 1;
  while (handle == 0) handle = g_nextHandle.fetch_add(1) + 1;  // after a wrap, never 0
  const std::lock_guard<std::mutex> guard(mutex_);
  streams_[handle] = std::move(stream);
  return handle;
}

std::shared_ptr<UTarvoStream> StreamContainer::find(TarvoStreamHandle handle) {
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto found = streams_.find(handle);
  // The shared pointer is copied while the lock is still held. That copy keeps the stream alive
  // for the caller if another thread erases the handle right afterwards.
  return found == streams_.end() ? nullptr : found->second;
}

bool StreamContainer::erase(TarvoStreamHandle handle) {
  std::shared_ptr<UTarvoStream> released;  // let go after the lock
  // Locals are destroyed in reverse order, so the guard must stay below `released`: the mutex is
  // freed first and the stream is let go after it. Swapping the two declarations would run a
  // stream's destructor under the lock.
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto found = streams_.find(handle);
  if (found == streams_.end()) return false;
  released = std::move(found->second);
  streams_.erase(found);
  return true;
}

void StreamContainer::clear() {
  std::map<TarvoStreamHandle, std::shared_ptr<UTarvoStream>> released;
  const std::lock_guard<std::mutex> guard(mutex_);
  // The swap empties the map in one step, however many streams there are, and leaves their release
  // to the end of the function, after the guard is gone.
  released.swap(streams_);
}

std::size_t StreamContainer::size() {
  const std::lock_guard<std::mutex> guard(mutex_);
  return streams_.size();
}

// ---- TarvoClientStream

TarvoClientStream::TarvoClientStream() : container_(std::make_unique<StreamContainer>()) {}

TarvoClientStream::~TarvoClientStream() = default;

void TarvoClientStream::setTimings(const UTarvoStreamTimings& timings) {
  const std::lock_guard<std::mutex> guard(timingsMutex_);
  timings_ = timings;
}

// An unknown handle still gives TARVO_OK, with an empty pointer, so callers must test the status
// first and then the pointer. Before start-up the handle is not looked up at all.
int TarvoClientStream::getStream(TarvoStreamHandle handle, std::shared_ptr<UTarvoStream>& stream) {
  if (!clientFacade()->isInitialized()) return TARVO_API_NOT_INITIALIZED;
  stream = container_->find(handle);
  return TARVO_OK;
}

int TarvoClientStream::streamOpen(TarvoStreamHandle* handle, TarvoSessionHandle sessionHandle,
                                  const char* deviceHost) {
  std::shared_ptr<SessionInterface> session;
  const int status = clientFacade()->getSessionForStream(sessionHandle, session);
  if (status != TARVO_OK) return status;
  if (!session) return TARVO_INVALID_SESSION;

  const std::string text = deviceHost != nullptr ? deviceHost : "";
  std::string device = text;
  std::string host;
  // If no host can be taken from the text, the text itself is used as the device name. The log
  // line below keeps the text as the caller gave it.
  if (urlGetHost(text, host)) device = host;

  UTarvoStreamTimings timings;
  {
    // Copying the timings lets the lock go before open() runs, so setTimings does not have to wait
    // for a connection attempt.
    const std::lock_guard<std::mutex> guard(timingsMutex_);
    timings = timings_;
  }
  auto stream = std::make_shared<UTarvoStream>(std::move(session), device, timings);
  // The stream is not in the container yet, so a failed open needs no clean-up there and `handle`
  // is left unwritten.
  const int opened = toApiStatus(stream->open());
  if (opened != TARVO_OK) {
    TLOG(error) << "Opening of stream to " << text << " failed.";
    return opened;
  }
  // Asked before the stream is moved into the container, because the local pointer is empty after
  // that and the log line still needs the answer.
  const bool open = stream->isOpen();
  const TarvoStreamHandle added = container_->add(std::move(stream));
  *handle = added;
  TLOG(trace) << "Opened stream " << added << " - open? " << (open ? 1 : 0);
  return TARVO_OK;
}

int TarvoClientStream::streamRead(TarvoStreamHandle handle, char** data, int* length) {
  std::shared_ptr<UTarvoStream> stream;
  const int status = getStream(handle, stream);
  if (status != TARVO_OK) return status;
  if (!stream) return TARVO_INVALID_STREAM;
  // Locals receive the result, so the caller's `data` and `length` stay as they were when the read
  // fails.
  char* block = nullptr;
  std::size_t count = 0;
  const int result = toApiStatus(stream->read(&block, &count));
  if (result != TARVO_OK) {
    TLOG(error) << "Reading from stream: " << handle << " failed.";
    return result;
  }
  *data = block;
  *length = static_cast<int>(count);
  return TARVO_OK;
}

int TarvoClientStream::streamReadIntoBuf(TarvoStreamHandle handle, char* buffer, int bufferSize,
                                         int* length) {
  std::shared_ptr<UTarvoStream> stream;
  const int status = getStream(handle, stream);
  if (status != TARVO_OK) return status;
  if (!stream) return TARVO_INVALID_STREAM;
  // The sign must be checked before the cast to size_t, where -1 would become a huge size. A null
  // buffer is accepted together with size 0. An unknown handle is reported ahead of a bad
  // argument.
  if (bufferSize < 0 || (buffer == nullptr && bufferSize > 0)) return TARVO_ILLEGAL_PARAMETER;
  std::size_t count = 0;
  const int result =
      toApiStatus(stream->readIntoBuf(buffer, static_cast<std::size_t>(bufferSize), &count));
  if (result != TARVO_OK) {
    TLOG(error) << "Reading from stream: " << handle << " failed.";
    return result;
  }
  *length = static_cast<int>(count);
  return TARVO_OK;
}

int TarvoClientStream::streamWrite(TarvoStreamHandle handle, const char* data, int length) {
  std::shared_ptr<UTarvoStream> stream;
  const int status = getStream(handle, stream);
  if (status != TARVO_OK) return status;
  if (!stream) return TARVO_INVALID_STREAM;
  if (length < 0 || (data == nullptr && length > 0)) return TARVO_ILLEGAL_PARAMETER;
  const int result = toApiStatus(stream->write(data, static_cast<std::size_t>(length)));
  // A full buffer is returned to the caller like any other status but is kept out of the error
  // log.
  if (result != TARVO_OK && result != TARVO_BUFFER_FULL) {
    TLOG(error) << "Writing to stream " << handle << " failed with error " << result;
  }
  return result;
}

int TarvoClientStream::streamClose(TarvoStreamHandle handle) {
  TLOG(trace) << "TarvoClientStream::streamClose " << handle;
  std::shared_ptr<UTarvoStream> stream;
  const int status = getStream(handle, stream);
  if (status != TARVO_OK) return status;
  if (!stream) return TARVO_INVALID_STREAM;
  // The handle stays findable while close() runs, so a second thread may get here with the same
  // stream. The result of erase is ignored for that reason: whichever thread comes second finds
  // the handle already gone.
  stream->close();
  container_->erase(handle);
  return TARVO_OK;
}

int TarvoClientStream::streamSetOption(TarvoStreamHandle handle, int option, const void* value,
                                       int valueLength) {
  std::shared_ptr<UTarvoStream> stream;
  const int status = getStream(handle, stream);
  if (status != TARVO_OK) return status;
  if (!stream) return TARVO_INVALID_STREAM;
  if (option != 1 && option != 2) return TARVO_INVALID_STREAM_OPTION;
  // The length must be exactly 4, since that many bytes are copied below. The option number is
  // judged first, so an unknown option with a bad value reports the option.
  if (valueLength != 4 || value == nullptr) return TARVO_INVALID_STREAM_OPTION_ARGUMENT;
  std::int32_t number = 0;
  // memcpy reads the value in the host's byte order and works for a pointer that is not aligned
  // for a 32-bit integer.
  std::memcpy(&number, value, sizeof number);
  if (option == 1) {
    stream->setReceiveTimeout(number);
  } else {
    stream->setOption2Value(number);
  }
  return TARVO_OK;
}

int TarvoClientStream::streamConnectionType(TarvoStreamHandle handle, int* type) {
  std::shared_ptr<UTarvoStream> stream;
  const int status = getStream(handle, stream);
  if (status != TARVO_OK) return status;
  if (!stream) return TARVO_INVALID_STREAM;
  int kind = 0;
  const int result = toApiStatus(stream->connectionType(&kind));
  if (result != TARVO_OK) return result;
  *type = streamConnectionTypeOf(kind);
  return TARVO_OK;
}

void TarvoClientStream::shutdown() { container_->clear(); }

std::shared_ptr<TarvoClientStream> clientStream(bool reset) {
  // The holder is created once, on first use, and never deleted, so no static destructor takes it
  // away from threads still running at process exit.
  static auto* holder = new FacadeHolder<TarvoClientStream>;
  return holder->get(reset);
}

}  // namespace tarvo
