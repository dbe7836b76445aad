// One asynchronous fetch: the resource behind a tarvoAsync* handle, its "AsyncRetriever"
// thread, the container of the live resources and the reader that moves the events of a
// blocking fetch onto the caller's thread.
//
// The retriever gathers the POST data (from the program's callback, or from the pieces given
// until tarvoAsyncPostClose), makes one request through the client facade and fires three
// events: the MIME type (0), the chunk-ready event (1, with the address of the result length)
// and the close event (2, with the fetch status). Between 1 and 2 it waits until the reader has
// taken every byte or the resource is stopped. Callbacks run without any of the resource's
// locks held, so they may call every function of the resource.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/thread_only.hpp>

#include "base/concurrent_queue_boost.h"
#include "base/tarvothreadbasic.h"
#include "tarvo_client_api.h"

namespace tarvo {

class SessionInterface;

enum tarvo_async_status : std::int32_t {
  asyncStatusMimeType = 0,
  asyncStatusChunkReady = 1,
  asyncStatusClosed = 2,
};

class AsyncRes : public std::enable_shared_from_this<AsyncRes> {
 public:
  // The size of the buffer the post data callback fills each time.
  static constexpr int kPostBufferSize = 1024;
  // How often the retriever looks for tarvoAsyncPostClose.
  static constexpr int kPostClosePollMs = 100;

  using InternalCallback = std::function<void(tarvo_async_status, std::intptr_t)>;

  AsyncRes(std::shared_ptr<SessionInterface> session, std::string url);
  // Stops the resource and joins its retriever; on the retriever itself (a callback dropped
  // the last reference) the thread is detached instead and returns from that callback without
  // touching the resource again.
  ~AsyncRes();
  AsyncRes(const AsyncRes&) = delete;
  AsyncRes& operator=(const AsyncRes&) = delete;

  void setPostData(const std::string& mimeType, TarvoAsyncPostDataCallback callback,
                   TarvoUserData userData);
  void setPostDataNoCb(const std::string& mimeType);
  void appendPostData(const char* data, std::size_t length);
  void postClose();
  // Starts the retriever with the mode of this fetch: the program's event callback (a
  // non-blocking fetch) or, when `internal` is given, the blocking reader's callback alone.
  // 0 started; 18 a retriever of this resource still runs, its close callback included
  // (nothing started, nothing changed);
  // kNotStarted when the resource is stopped or the thread could not be made.
  static constexpr int kNotStarted = 1;
  // `release` (with `internal`) makes the internal callback stop waiting for its caller; it is
  // called before the retriever is joined, so that a join from inside the blocking caller's own
  // callback can end.
  int start(TarvoAsyncEventCallback callback, TarvoUserData userData,
            InternalCallback internal = nullptr, std::function<void()> release = nullptr);
  // Copies up to `size` bytes of the result; 18 when stopped (nothing written), else 0.
  int copyToUser(char* buffer, std::size_t size, int* copied);
  // Stops the resource: the wait for the reader ends, later reads give 18. Final.
  void abort();
  // abort, then interrupts and joins the retriever (not on the retriever itself).
  void stopAndJoin();
  // The end of the container's hold: stopAndJoin, but on the retriever itself (a callback
  // closing its own resource) only stops it.
  void close();

  bool stopped() const { return stopped_.load(); }
  const std::string& url() const { return url_; }

 private:
  void run();
  // Calls the event callback, then the internal callback, outside the locks. False when the
  // resource went away during the call (the caller must then not touch it again) or the
  // callback closed it (no event follows).
  bool fireEvent(tarvo_async_status status, std::intptr_t argument);
  void waitUntilAllDataSent();
  void setStopped();
  // The request of the retriever: 0, or the facade's failure status. `posting` chooses POST.
  int request(bool posting);
  bool onRetrieverThread();

  const std::shared_ptr<SessionInterface> session_;
  const std::string url_;
  const std::string loggedUrl_;  // url_ with its secrets masked

  std::mutex dataMutex_;  // callbacks, post data, result, cursor, remaining, retriever
  InternalCallback internalCallback_;
  std::function<void()> releaseInternal_;
  TarvoAsyncEventCallback eventCallback_ = nullptr;
  TarvoUserData eventUserData_ = 0;
  bool eventCallbackSet_ = false;
  bool internalCallbackSet_ = false;
  std::string postMimeType_;
  TarvoAsyncPostDataCallback postDataCallback_ = nullptr;
  TarvoUserData postUserData_ = 0;
  bool postWithCallback_ = false;
  bool postWithoutCallback_ = false;
  std::atomic<bool> postClosed_{false};
  std::vector<char> postData_;
  char* resultData_ = nullptr;  // malloc'ed by the fetch
  const char* readCursor_ = nullptr;
  char* resultMimeType_ = nullptr;  // malloc'ed by the fetch
  std::size_t resultLength_ = 0;
  std::size_t remaining_ = 0;
  std::unique_ptr<TarvoBasicThread> retriever_;
  bool retrieverRunning_ = false;
  boost::thread::id retrieverId_;
  int fetchStatus_ = TARVO_OK;

  std::atomic<bool> stopped_{false};
  std::atomic<bool> closedByCallback_{false};  // closed from its own event callback
  std::atomic<bool> allSent_{false};
  std::mutex waitMutex_;  // taken after dataMutex_ when both are held
  std::condition_variable wake_;
};

// The live resources by handle. Handles are random 32-bit values; one already in use is drawn
// again, so a resource is never replaced.
class AsyncResContainer {
 public:
  std::int32_t add(std::shared_ptr<AsyncRes> resource);
  std::shared_ptr<AsyncRes> find(TarvoAsyncHandle handle);
  std::shared_ptr<AsyncRes> remove(TarvoAsyncHandle handle);
  // Takes every resource out; the caller releases them without the container's lock.
  std::vector<std::shared_ptr<AsyncRes>> clear();

 private:
  std::mutex mutex_;
  std::map<std::int32_t, std::shared_ptr<AsyncRes>> resources_;
};

struct BlockingReaderMessage {
  tarvo_async_status status;
  std::intptr_t argument;
};
struct BlockingReaderResponse {};

// Carries the events of a blocking fetch from the retriever to the caller's thread; the
// retriever goes on after an event only when the caller acknowledges it (the close event is
// not acknowledged).
class BlockingReader {
 public:
  BlockingReader();
  // On the retriever.
  void onAsyncEvent(tarvo_async_status status, std::intptr_t argument);
  // The retriever no longer waits for acknowledgements (its resource is being closed).
  void release();
  // On the caller: runs each event through `callback` until the close event.
  void deliver(TarvoAsyncEventCallback callback, TarvoUserData userData);

 private:
  concurrent_queue_boost<std::shared_ptr<BlockingReaderMessage>> messages_;
  concurrent_queue_boost<std::shared_ptr<BlockingReaderResponse>> responses_;
};

}  // namespace tarvo
