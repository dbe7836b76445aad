/*
 * Fetches a URL on a background thread and reports to callbacks, while other threads read the body
 * in pieces or close the fetch. start launches run, which gathers a post body if one was set up,
 * sends the request through the facade, then fires the mime type, chunk-ready and closed events; a
 * failed request goes straight to closed. copyToUser drains the result, and except in a blocking
 * fetch run delays closed until it is drained or stopped. The container maps random handles to
 * shared resources, and BlockingReader carries events to the caller's thread through two queues.
 * Where both mutexes are held, dataMutex_ comes first.
 */
#include "app/client/api/async_res.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/thread/thread_only.hpp>

#include "app/client/api/api_lock.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/common/connection/session_interface.h"
#include "base/log.h"
#include "crypto/random.h"
#include "util/log_masking.h"

TARVO_LOG_MODULE(API)

namespace tarvo {

// loggedUrl_ is built from the member url_, since the parameter is already moved from, so url_
// must be declared before it. Log lines print only the masked form.
AsyncRes::AsyncRes(std::shared_ptr<SessionInterface> session, std::string url)
    : session_(std::move(session)), url_(std::move(url)), loggedUrl_(maskSecrets(url_)) {}

AsyncRes::~AsyncRes() {
  TLOG(trace) << "AsyncRes dtor: url=" << loggedUrl_ << ", " << static_cast<const void*>(this);
  if (onRetrieverThread()) {
    // A callback let go of the last reference: the retriever cannot join itself. It returns
    // from that callback and ends without touching the resource.
    setStopped();
    std::unique_ptr<TarvoBasicThread> retriever;
    {
      const std::lock_guard<std::mutex> guard(dataMutex_);
      retriever = std::move(retriever_);
    }
    if (retriever) retriever->detach();
  } else {
    stopAndJoin();
  }
  // Both buffers come from the facade and belong to this object. The pointers that the mime type
  // and chunk-ready events handed out end here.
  std::free(resultData_);
  std::free(resultMimeType_);
}

bool AsyncRes::onRetrieverThread() {
  const std::lock_guard<std::mutex> guard(dataMutex_);
  // A default id means that no retriever is at work. run sets the id before it calls any callback,
  // so a callback that closes the resource is recognised.
  return retrieverId_ != boost::thread::id() && retrieverId_ == boost::this_thread::get_id();
}

void AsyncRes::setPostData(const std::string& mimeType, TarvoAsyncPostDataCallback callback,
                           TarvoUserData userData) {
  const std::lock_guard<std::mutex> guard(dataMutex_);
  TLOG(trace) << "setting post data for url_ with mimetype" << mimeType;
  postMimeType_ = mimeType;
  postDataCallback_ = callback;
  postUserData_ = userData;
  postWithCallback_ = true;
}

void AsyncRes::setPostDataNoCb(const std::string& mimeType) {
  const std::lock_guard<std::mutex> guard(dataMutex_);
  TLOG(trace) << "Setting postdata handler without callback";
  postMimeType_ = mimeType;
  postWithoutCallback_ = true;
}

void AsyncRes::appendPostData(const char* data, std::size_t length) {
  const std::lock_guard<std::mutex> guard(dataMutex_);
  postData_.insert(postData_.end(), data, data + length);
}

// Nothing is signalled here: run polls postClosed_ between short sleeps and sends the body once it
// sees the flag.
void AsyncRes::postClose() {
  const std::lock_guard<std::mutex> guard(dataMutex_);
  postClosed_.store(true);
}

int AsyncRes::start(TarvoAsyncEventCallback callback, TarvoUserData userData,
                    InternalCallback internal, std::function<void()> release) {
  std::unique_ptr<TarvoBasicThread> finished;
  int status = TARVO_OK;
  {
    const std::lock_guard<std::mutex> guard(dataMutex_);
    // Checked under dataMutex_, which setStopped also takes: either the stop is seen here, or the
    // new thread is in retriever_ before stopAndJoin looks for it. A stopped resource cannot be
    // started again, and a failed request stops it too.
    if (stopped_.load()) return kNotStarted;
    // The flag falls only after the closed callback has returned, so a start from inside that
    // callback gets TARVO_FAILED.
    if (retrieverRunning_) {
      TLOG(trace) << "AsyncRes start: a retriever still runs for url=" << loggedUrl_;
      return TARVO_FAILED;
    }
    if (retriever_) {
      // A fetch ended before: its thread has nothing left to do but return. The new fetch
      // starts from nothing.
      finished = std::move(retriever_);
      std::free(resultData_);
      std::free(resultMimeType_);
      resultData_ = nullptr;
      resultMimeType_ = nullptr;
      readCursor_ = nullptr;
      resultLength_ = 0;
      remaining_ = 0;
      const std::lock_guard<std::mutex> waitGuard(waitMutex_);
      allSent_.store(false);
    }
    internalCallbackSet_ = static_cast<bool>(internal);
    internalCallback_ = std::move(internal);
    releaseInternal_ = std::move(release);
    // One kind of callback is active per fetch: an internal one replaces the program's, whose
    // pointer and user data are then cleared.
    eventCallbackSet_ = !internalCallbackSet_;
    eventCallback_ = eventCallbackSet_ ? callback : nullptr;
    eventUserData_ = eventCallbackSet_ ? userData : 0;
    auto retriever = std::make_unique<TarvoBasicThread>();
    // Set before the thread exists. run first takes dataMutex_, which is held here, so it cannot
    // go on before retriever_ and the callbacks are in place.
    retrieverRunning_ = true;
    if (retriever->start("AsyncRetriever", [this](const std::string&) { run(); })) {
      retriever_ = std::move(retriever);
    } else {
      retrieverRunning_ = false;
      status = kNotStarted;
    }
  }
  // Joined after dataMutex_ is released, so that a wait for the old thread does not hold up
  // readers.
  if (finished) finished->join();
  return status;
}

void AsyncRes::run() {
  bool withCallback = false;
  bool withoutCallback = false;
  bool blocking = false;
  TarvoAsyncPostDataCallback postCallback = nullptr;
  TarvoUserData postUserData = 0;
  {
    // The settings are copied once, so the post callback runs without the lock. appendPostData
    // takes dataMutex_ itself and would deadlock if it were still held.
    const std::lock_guard<std::mutex> guard(dataMutex_);
    retrieverId_ = boost::this_thread::get_id();
    withCallback = postWithCallback_;
    withoutCallback = postWithoutCallback_;
    blocking = internalCallbackSet_;
    postCallback = postDataCallback_;
    postUserData = postUserData_;
  }

  int status = TARVO_OK;
  bool posting = false;
  if (withCallback) {
    posting = true;
    char buffer[kPostBufferSize];
    while (!stopped_.load()) {
      int produced = 0;
      int answer = 1;
      if (postCallback != nullptr) {
        const ApiCallbackScope inCallback;
        answer = postCallback(buffer, kPostBufferSize, &produced, postUserData);
      }
      // Answer 1 ends the body, and bytes reported by that same call are not added. Answer 0 adds
      // the produced bytes and asks again; other answers add nothing and ask again. Without a
      // callback the answer stays 1, so the loop ends at once.
      if (answer == 1) break;
      if (answer != 0) continue;
      // A full buffer is accepted. A negative count must stop here, because the cast to
      // std::size_t below would turn -1 into a huge length.
      if (produced < 0 || produced > kPostBufferSize) {
        // Nothing past the buffer is read: the post ends here, unsent.
        TLOG(trace) << "post data callback reported " << produced << " bytes of a buffer of "
                    << kPostBufferSize << ", aborting";
        status = TARVO_FAILED;
        break;
      }
      if (produced > 0) appendPostData(buffer, static_cast<std::size_t>(produced));
    }
  } else if (withoutCallback) {
    posting = true;
    while (!postClosed_.load() && !stopped_.load()) {
      try {
        boost::this_thread::sleep_for(boost::chrono::milliseconds(kPostClosePollMs));
      } catch (const boost::thread_interrupted&) {
        // Interrupted by the destructor, which has stopped the resource first.
      }
    }
  }

  if (status == TARVO_OK) status = request(posting);
  const void* session = session_.get();
  if (status != TARVO_OK) {
    TLOG(trace) << "Sync chunk retrieval failed, aborting and invoking close cb " << session;
    // Stopping makes copyToUser refuse from now on. The closed event below is still fired and
    // carries the error status.
    abort();
  } else {
    char* mimeType = nullptr;
    std::size_t* length = nullptr;
    {
      const std::lock_guard<std::mutex> guard(dataMutex_);
      readCursor_ = resultData_;
      remaining_ = resultLength_;
      mimeType = resultMimeType_;
      // The chunk-ready event passes the address of the total length, not the number. copyToUser
      // lowers only remaining_, so the total stays readable through this pointer until a new fetch
      // or the destructor.
      length = &resultLength_;
    }
    TLOG(trace) << "Sync chunk retrieval (invoking mimetype cb) " << session;
    // False means that the resource was closed or is already destroyed, so run must return at once
    // without touching a member. The same holds for the other events.
    if (!fireEvent(asyncStatusMimeType, reinterpret_cast<std::intptr_t>(mimeType))) return;
    TLOG(trace) << "Sync chunk retrieval (invoking chunk ready cb) " << session;
    if (!fireEvent(asyncStatusChunkReady, reinterpret_cast<std::intptr_t>(length))) return;
    // A blocking fetch's chunk-ready callback has returned on the caller's thread by now; what
    // it left unread stays readable, but nobody else would read it while the caller waits.
    if (!blocking) waitUntilAllDataSent();
    TLOG(trace) << "Sync chunk retrieval (invoking close cb) " << session;
  }
  {
    const std::lock_guard<std::mutex> guard(dataMutex_);
    // Stored before the closed event, so that the status is in place when the callback runs.
    fetchStatus_ = status;
  }
  if (!fireEvent(asyncStatusClosed, static_cast<std::intptr_t>(status))) return;
  // From here a new start is allowed and this thread no longer counts as the retriever. It must do
  // nothing more with the resource, since start takes a cleared flag to mean that only the return
  // is left.
  const std::lock_guard<std::mutex> guard(dataMutex_);
  retrieverRunning_ = false;
  retrieverId_ = boost::thread::id();
}

int AsyncRes::request(bool posting) {
  char* data = nullptr;
  int length = 0;
  char* mimeType = nullptr;
  int status;
  if (posting) {
    std::vector<char> body;
    std::string postMimeType;
    {
      const std::lock_guard<std::mutex> guard(dataMutex_);
      // The swap empties postData_, so a later fetch does not send these bytes again, and the
      // request runs without the lock.
      body.swap(postData_);
      postMimeType = postMimeType_;
    }
    // The facade's post takes an int length: a body beyond that is refused as the facade
    // refuses a negative one.
    TarvoClientFacade::PostDataArguments arguments;
    arguments.session = session_;
    arguments.url = url_.c_str();
    arguments.data = body.empty() ? nullptr : body.data();
    arguments.length = body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
                           ? -1
                           : static_cast<int>(body.size());
    arguments.mimeType = postMimeType.c_str();
    arguments.result = &data;
    arguments.resultLength = &length;
    arguments.resultMimeType = &mimeType;
    // The shared pointer keeps the facade alive for the length of the request, even if it is
    // replaced meanwhile. With no facade the fetch fails.
    const std::shared_ptr<TarvoClientFacade> facade = clientFacade();
    status = facade ? facade->submitPostData(arguments) : TARVO_FAILED;
  } else {
    TarvoClientFacade::FetchUrlArguments arguments;
    arguments.session = session_;
    arguments.url = url_.c_str();
    arguments.result = &data;
    arguments.resultLength = &length;
    arguments.mimeType = &mimeType;
    const std::shared_ptr<TarvoClientFacade> facade = clientFacade();
    status = facade ? facade->fetchUrlForAsync(arguments) : TARVO_FAILED;
  }
  if (status != TARVO_OK) return status;
  const std::lock_guard<std::mutex> guard(dataMutex_);
  resultData_ = data;
  // A negative length counts as an empty body, so that the cast cannot produce a huge size.
  resultLength_ = length > 0 ? static_cast<std::size_t>(length) : 0;
  resultMimeType_ = mimeType;
  return TARVO_OK;
}

bool AsyncRes::fireEvent(tarvo_async_status status, std::intptr_t argument) {
  // Held while the callbacks run, so that a callback that closes this resource does not pull
  // it away under the retriever. Empty when the last reference is already gone: the one who
  // dropped it joins this thread, so the resource outlives the call.
  std::shared_ptr<AsyncRes> self = weak_from_this().lock();
  TarvoAsyncEventCallback callback = nullptr;
  TarvoUserData userData = 0;
  InternalCallback internal;
  {
    // Copied under the lock and called outside it, because callbacks may call copyToUser or close,
    // which lock dataMutex_ themselves.
    const std::lock_guard<std::mutex> guard(dataMutex_);
    if (eventCallbackSet_) {
      callback = eventCallback_;
      userData = eventUserData_;
    }
    if (internalCallbackSet_) internal = internalCallback_;
  }
  {
    const ApiCallbackScope inCallback;
    if (callback != nullptr) callback(status, argument, userData);
  }
  // Outside the callback scope, since an internal callback is not the program's code.
  // BlockingReader opens its own scope on the thread where the program's callback really runs.
  if (internal) internal(status, argument);
  if (!self) return true;
  // A callback that closed this resource ends its events, even while another caller of the
  // interface still holds the resource for a moment.
  const bool closedByCallback = closedByCallback_.load();
  const std::weak_ptr<AsyncRes> watch = self;
  self.reset();  // may run the destructor here, which detaches this thread
  return !closedByCallback && !watch.expired();
}

void AsyncRes::waitUntilAllDataSent() {
  std::unique_lock<std::mutex> guard(waitMutex_);
  TLOG(trace) << "Waiting until all data has been sent for url =" << loggedUrl_;
  // Nothing is checked for an empty body: even then a copyToUser call or a stop is needed to end
  // this wait.
  wake_.wait(guard, [this] { return allSent_.load() || stopped_.load(); });
  TLOG(trace) << "Waited until all data has been sent for url " << loggedUrl_
              << ", allsent=" << allSent_.load() << ", stopped=" << stopped_.load();
}

// Hands out the next piece of the body and moves the cursor. With 10 bytes left and a size of 4,
// three calls copy 4, 4 and 2, and the third signals the end. With a size of 5 the second call
// already does, because it takes exactly what remains. A call with nothing left copies 0 bytes and
// signals again.
int AsyncRes::copyToUser(char* buffer, std::size_t size, int* copied) {
  if (stopped_.load()) {
    TLOG(trace) << "copyToUser() invoked but we are stopped";
    return TARVO_FAILED;
  }
  const std::lock_guard<std::mutex> guard(dataMutex_);
  const std::size_t n = std::min(size, remaining_);
  *copied = static_cast<int>(n);
  if (n > 0) std::memcpy(buffer, readCursor_, n);
  const bool all = n == remaining_;
  if (n > 0) readCursor_ += n;
  remaining_ -= n;
  if (all) {
    TLOG(trace) << "copyToUser() signals all data sent";
    {
      // The flag changes under waitMutex_, so that the waiting retriever cannot miss the wake-up
      // between its check and its sleep.
      const std::lock_guard<std::mutex> waitGuard(waitMutex_);
      allSent_.store(true);
    }
    wake_.notify_all();
  }
  return TARVO_OK;
}

void AsyncRes::setStopped() {
  const std::lock_guard<std::mutex> guard(dataMutex_);
  {
    const std::lock_guard<std::mutex> waitGuard(waitMutex_);
    stopped_.store(true);
  }
  wake_.notify_all();
}

void AsyncRes::abort() {
  TLOG(trace) << "AsyncRes abort: url=" << loggedUrl_ << ", " << static_cast<const void*>(this);
  if (stopped_.load()) return;
  TLOG(trace) << "AsyncRes stop: url=" << loggedUrl_ << ", " << static_cast<const void*>(this);
  setStopped();
}

// Must not run on the retriever thread, which would then join itself. dataMutex_ is free during
// the join because run needs it to finish.
void AsyncRes::stopAndJoin() {
  setStopped();
  std::unique_ptr<TarvoBasicThread> retriever;
  std::function<void()> release;
  {
    const std::lock_guard<std::mutex> guard(dataMutex_);
    retriever = std::move(retriever_);
    release = releaseInternal_;
  }
  // Moving the thread out under the lock leaves it to one caller to join. A second caller finds
  // nothing and returns without waiting.
  if (!retriever) return;
  // The retriever may be blocked in the internal callback, waiting for an answer as
  // BlockingReader::onAsyncEvent does. Without this call the join might never end.
  if (release) release();
  // Cuts short the sleep of the post-close poll. stopped_ is already set, so the loop there ends
  // instead of sleeping again.
  retriever->interrupt();
  wake_.notify_all();
  bool interrupted = false;
  retriever->join(&interrupted);
}

void AsyncRes::close() {
  if (onRetrieverThread()) {
    // A callback on the retriever cannot wait for its own thread. The mark makes fireEvent return
    // false afterwards, so run ends without a closed event.
    closedByCallback_.store(true);
    abort();
  } else {
    stopAndJoin();
  }
}

// --- container ---------------------------------------------------------------------------

std::int32_t AsyncResContainer::add(std::shared_ptr<AsyncRes> resource) {
  Random random(true);
  const std::lock_guard<std::mutex> guard(mutex_);
  for (;;) {
    const std::optional<std::uint32_t> drawn = random.nextUint32();
    if (!drawn) throw std::runtime_error("no random handle for an asynchronous fetch");
    // The upper half of the drawn range becomes negative handles: 4294967295 turns into -1.
    const auto handle = static_cast<std::int32_t>(*drawn);
    if (resources_.count(handle) != 0) continue;  // never replace a live resource
    resources_.emplace(handle, std::move(resource));
    return handle;
  }
}

namespace {
bool toKey(TarvoAsyncHandle handle, std::int32_t& key) {
  // A value outside 32 bits is refused, not cut down: 4294967301 would otherwise become 5 and
  // could name another resource.
  if (handle < INT32_MIN || handle > INT32_MAX) return false;
  key = static_cast<std::int32_t>(handle);
  return true;
}
}  // namespace

std::shared_ptr<AsyncRes> AsyncResContainer::find(TarvoAsyncHandle handle) {
  std::int32_t key = 0;
  if (!toKey(handle, key)) return nullptr;
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto it = resources_.find(key);
  return it != resources_.end() ? it->second : nullptr;
}

std::shared_ptr<AsyncRes> AsyncResContainer::remove(TarvoAsyncHandle handle) {
  std::int32_t key = 0;
  if (!toKey(handle, key)) return nullptr;
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto it = resources_.find(key);
  if (it == resources_.end()) return nullptr;
  // The reference goes to the caller, so that the destructor, which may join a thread, does not
  // run under mutex_.
  std::shared_ptr<AsyncRes> resource = std::move(it->second);
  resources_.erase(it);
  return resource;
}

std::vector<std::shared_ptr<AsyncRes>> AsyncResContainer::clear() {
  std::vector<std::shared_ptr<AsyncRes>> all;
  const std::lock_guard<std::mutex> guard(mutex_);
  all.reserve(resources_.size());
  // Handed over for the same reason as in remove: a callback that looks up a handle during the
  // join would otherwise wait for mutex_ forever.
  for (auto& entry : resources_) all.push_back(std::move(entry.second));
  resources_.clear();
  return all;
}

// --- blocking reader ---------------------------------------------------------------------

BlockingReader::BlockingReader()
    : messages_("BlockingReader messages"), responses_("BlockingReader responses") {}

// Runs on the retriever and blocks it until deliver has called the program's callback. This keeps
// the events in step and the memory behind argument in place while the callback reads it. Closed
// is the last event, so nothing waits for its answer.
void BlockingReader::onAsyncEvent(tarvo_async_status status, std::intptr_t argument) {
  TLOG(trace) << "callback called status: " << status;
  messages_.push(std::make_shared<BlockingReaderMessage>(BlockingReaderMessage{status, argument}));
  if (status == asyncStatusClosed) return;
  std::shared_ptr<BlockingReaderResponse> response;
  responses_.pop(response);
}

void BlockingReader::release() { responses_.stop(); }

void BlockingReader::deliver(TarvoAsyncEventCallback callback, TarvoUserData userData) {
  std::shared_ptr<BlockingReaderMessage> message;
  while (messages_.pop(message)) {
    TLOG(trace) << "popped callback message " << message->status;
    if (message->status == asyncStatusClosed) {
      // Both queues stop before the callback, but the closed message is already popped and is
      // still delivered. The loop ends at the next pop.
      messages_.stop();
      responses_.stop();
    }
    if (callback != nullptr) {
      const ApiCallbackScope inCallback;
      callback(message->status, message->argument, userData);
    }
    TLOG(trace) << "callback returned";
    // The answer carries no content; its arrival lets onAsyncEvent return.
    responses_.push(nullptr);
  }
}

}  // namespace tarvo
