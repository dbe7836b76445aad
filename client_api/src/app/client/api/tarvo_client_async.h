// The asynchronous-fetch facade: the singleton behind the ten asynchronous functions of the C
// interface. Only tarvoAsyncInit tests start-up; the others answer for their resource (21 for a
// handle that names none). A null text argument gives 20.
#pragma once

#include <functional>
#include <memory>

#include "tarvo_client_api.h"

namespace tarvo {

class AsyncResContainer;

class TarvoClientAsync {
 public:
  TarvoClientAsync();
  ~TarvoClientAsync();
  TarvoClientAsync(const TarvoClientAsync&) = delete;
  TarvoClientAsync& operator=(const TarvoClientAsync&) = delete;

  int asyncInit(TarvoSessionHandle session, TarvoAsyncHandle* resource, const char* url);
  int asyncSetPostData(TarvoAsyncHandle resource, const char* mimeType,
                       TarvoAsyncPostDataCallback callback, TarvoUserData userData);
  int asyncSetPostDataNoCb(TarvoAsyncHandle resource, const char* mimeType);
  int asyncPostData(TarvoAsyncHandle resource, const char* data, int length);
  int asyncPostClose(TarvoAsyncHandle resource);
  int asyncFetch(TarvoAsyncHandle resource, TarvoAsyncEventCallback callback,
                 TarvoUserData userData);
  // Starts the fetch, calls `started` (the C interface lets go of its lock there), then runs
  // the events through `callback` on this thread until the close event.
  int asyncFetchBlocking(TarvoAsyncHandle resource, TarvoAsyncEventCallback callback,
                         TarvoUserData userData, const std::function<void()>& started = nullptr);
  int getAsyncData(TarvoAsyncHandle resource, char* buffer, int bufferSize, int* length);
  int abortAsync(TarvoAsyncHandle resource);
  int asyncClose(TarvoAsyncHandle resource);
  // The asynchronous step of tarvoShutdown: stops every fetch and joins its thread.
  void shutdown();

 private:
  std::unique_ptr<AsyncResContainer> resources_;
};

std::shared_ptr<TarvoClientAsync> clientAsync(bool reset = false);

}  // namespace tarvo
