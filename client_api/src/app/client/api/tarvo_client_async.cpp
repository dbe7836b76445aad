/*
 * Runs asynchronous fetches for the C interface, each kept as a resource in a container and
 * addressed by its handle. A resource is created for a checked session, may be given data to post,
 * is then started, read from or aborted, and finally closed. Each call on an existing resource
 * looks its handle up first and holds a shared_ptr while it works, so a close from another thread
 * cannot destroy the object under it. Closing takes the resource out of the container before
 * stopping it.
 */
#include "app/client/api/tarvo_client_async.h"

#include <cstdint>
#include <string>
#include <vector>

#include "app/client/api/api_lock.h"
#include "app/client/api/async_res.h"
#include "app/client/api/facade_holder.h"
#include "app/client/api/tarvo_client_facade.h"
#include "base/log.h"

TARVO_LOG_MODULE(API)

namespace tarvo {

// The container is created here and lives as long as the facade; shutdown() empties it but leaves
// it in place, so later lookups still have something to search.
TarvoClientAsync::TarvoClientAsync() : resources_(std::make_unique<AsyncResContainer>()) {}

// A repeat after an explicit shutdown() closes only what has been added since.
TarvoClientAsync::~TarvoClientAsync() { shutdown(); }

int TarvoClientAsync::asyncInit(TarvoSessionHandle session, TarvoAsyncHandle* resource,
                                const char* url) {
  std::shared_ptr<SessionInterface> found;
  // The session is judged before the arguments: an unknown session together with a NULL url gives
  // the session's status, not TARVO_ILLEGAL_PARAMETER.
  const int status = clientFacade()->checkSession(session, found);
  if (status != TARVO_OK) return status;
  if (resource == nullptr || url == nullptr) return TARVO_ILLEGAL_PARAMETER;
  const std::int32_t handle = resources_->add(std::make_shared<AsyncRes>(found, url));
  *resource = static_cast<TarvoAsyncHandle>(handle);
  TLOG(trace) << "asyncInit resource: " << handle;
  return TARVO_OK;
}

int TarvoClientAsync::asyncSetPostData(TarvoAsyncHandle resource, const char* mimeType,
                                       TarvoAsyncPostDataCallback callback,
                                       TarvoUserData userData) {
  TLOG(trace) << "asyncSetPostData " << resource;
  const std::shared_ptr<AsyncRes> res = resources_->find(resource);
  if (!res) return TARVO_INVALID_RESOURCE;
  if (mimeType == nullptr || callback == nullptr) return TARVO_ILLEGAL_PARAMETER;
  res->setPostData(mimeType, callback, userData);
  return TARVO_OK;
}

int TarvoClientAsync::asyncSetPostDataNoCb(TarvoAsyncHandle resource, const char* mimeType) {
  TLOG(trace) << "asyncSetPostDataNoCb mimeType: " << (mimeType != nullptr ? mimeType : "") << " "
              << resource;
  const std::shared_ptr<AsyncRes> res = resources_->find(resource);
  if (!res) return TARVO_INVALID_RESOURCE;
  if (mimeType == nullptr) return TARVO_ILLEGAL_PARAMETER;
  res->setPostDataNoCb(mimeType);
  return TARVO_OK;
}

// The bytes are never logged.
int TarvoClientAsync::asyncPostData(TarvoAsyncHandle resource, const char* data, int length) {
  TLOG(trace) << "asyncPostData called: " << resource;
  const std::shared_ptr<AsyncRes> res = resources_->find(resource);
  if (!res) return TARVO_INVALID_RESOURCE;
  if (length < 0 || (data == nullptr && length > 0)) return TARVO_ILLEGAL_PARAMETER;
  // The cast cannot wrap, as negative lengths were refused above. Length 0 succeeds without
  // appending, with or without a data pointer.
  if (length > 0) res->appendPostData(data, static_cast<std::size_t>(length));
  return TARVO_OK;
}

int TarvoClientAsync::asyncPostClose(TarvoAsyncHandle resource) {
  TLOG(trace) << "asyncPostClose " << resource;
  const std::shared_ptr<AsyncRes> res = resources_->find(resource);
  if (!res) return TARVO_INVALID_RESOURCE;
  res->postClose();
  return TARVO_OK;
}

// A stopped resource, or one whose thread could not be made, fetches nothing and fires no
// event; the call still returns 0.
int TarvoClientAsync::asyncFetch(TarvoAsyncHandle resource, TarvoAsyncEventCallback callback,
                                 TarvoUserData userData) {
  TLOG(trace) << "AsyncFetch resource: " << resource;
  const std::shared_ptr<AsyncRes> res = resources_->find(resource);
  if (!res) return TARVO_INVALID_RESOURCE;
  const int started = res->start(callback, userData);
  // start() has a third outcome, AsyncRes::kNotStarted, which counts as success here;
  // asyncFetchBlocking has to tell it apart.
  return started == TARVO_FAILED ? TARVO_FAILED : TARVO_OK;
}

int TarvoClientAsync::asyncFetchBlocking(TarvoAsyncHandle resource,
                                         TarvoAsyncEventCallback callback, TarvoUserData userData,
                                         const std::function<void()>& started) {
  TLOG(trace) << "AsyncFetch resource: " << resource;
  const std::shared_ptr<AsyncRes> res = resources_->find(resource);
  if (!res) return TARVO_INVALID_RESOURCE;
  // Shared, because the lambdas given to the resource hold the reader too and may outlive this
  // call.
  auto reader = std::make_shared<BlockingReader>();
  // No program callback is given to the resource. Its events go to the reader, and deliver() below
  // passes them to the program from the calling thread.
  const int status = res->start(
      nullptr, 0,
      [reader](tarvo_async_status status, std::intptr_t argument) {
        reader->onAsyncEvent(status, argument);
      },
      [reader] { reader->release(); });
  if (status == TARVO_FAILED) return TARVO_FAILED;
  // Must come before either branch below, since both can run the program's callback, which is to
  // find the API lock released. On TARVO_FAILED it is not called and the caller's own guard
  // unlocks.
  if (started) started();
  if (status == AsyncRes::kNotStarted) {
    // No retriever: no message would ever come. The close event reports the failure here.
    const ApiCallbackScope inCallback;
    if (callback != nullptr) callback(asyncStatusClosed, TARVO_FAILED, userData);
  } else {
    reader->deliver(callback, userData);
  }
  TLOG(trace) << "No more async callback messages for resource " << resource;
  return TARVO_OK;
}

int TarvoClientAsync::getAsyncData(TarvoAsyncHandle resource, char* buffer, int bufferSize,
                                   int* length) {
  TLOG(trace) << "calling getAsyncData " << resource << " bufSize: " << bufferSize << " "
              << resource;
  const std::shared_ptr<AsyncRes> res = resources_->find(resource);
  if (!res) {
    TLOG(trace) << "Return TARVO_INVALID_RESOURCE " << resource;
    return TARVO_INVALID_RESOURCE;
  }
  // A NULL buffer is accepted only with size 0. The sign is tested before the cast below, which
  // would turn -1 into a huge size.
  if (length == nullptr || bufferSize < 0 || (buffer == nullptr && bufferSize > 0)) {
    return TARVO_ILLEGAL_PARAMETER;
  }
  return res->copyToUser(buffer, static_cast<std::size_t>(bufferSize), length);
}

int TarvoClientAsync::abortAsync(TarvoAsyncHandle resource) {
  TLOG(trace) << "abortAsync called " << resource;
  const std::shared_ptr<AsyncRes> res = resources_->find(resource);
  if (!res) return TARVO_INVALID_RESOURCE;
  res->abort();
  return TARVO_OK;
}

// Returns after the resource's retriever has ended, unless called from that retriever's own
// callback: the resource then goes when the callback returns.
int TarvoClientAsync::asyncClose(TarvoAsyncHandle resource) {
  TLOG(trace) << "AsyncClose resource: " << resource;
  // Removing instead of finding makes the handle invalid at once: a second close gets
  // TARVO_INVALID_RESOURCE and does not reach close() again.
  std::shared_ptr<AsyncRes> res = resources_->remove(resource);
  if (!res) return TARVO_INVALID_RESOURCE;
  res->close();
  return TARVO_OK;
}

void TarvoClientAsync::shutdown() {
  // Empties the container first and closes afterwards, so handles are already unknown while the
  // closes wait. The vector keeps the resources alive until the last one is closed.
  std::vector<std::shared_ptr<AsyncRes>> all = resources_->clear();
  for (const std::shared_ptr<AsyncRes>& res : all) res->close();
  all.clear();
}

std::shared_ptr<TarvoClientAsync> clientAsync(bool reset) {
  // Allocated once and not deleted, so the holder is not destroyed among the static objects at
  // program exit, when other threads might still call in.
  static auto* holder = new FacadeHolder<TarvoClientAsync>;
  return holder->get(reset);
}

}  // namespace tarvo
