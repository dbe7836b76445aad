// The asynchronous-fetch facade: the singleton behind the ten asynchronous functions of the C
// interface. Only tarvoAsyncInit tests start-up; the others answer for their resource.
#pragma once

#include <memory>

#include "tarvo_client_api.h"

namespace tarvo {

class TarvoClientAsync {
 public:
  TarvoClientAsync() = default;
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
  int asyncFetchBlocking(TarvoAsyncHandle resource, TarvoAsyncEventCallback callback,
                         TarvoUserData userData);
  int getAsyncData(TarvoAsyncHandle resource, char* buffer, int bufferSize, int* length);
  int abortAsync(TarvoAsyncHandle resource);
  int asyncClose(TarvoAsyncHandle resource);
  // The asynchronous step of tarvoShutdown: stops every fetch and joins its thread.
  void shutdown();
};

std::shared_ptr<TarvoClientAsync> clientAsync(bool reset = false);

}  // namespace tarvo
