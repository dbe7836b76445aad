#include "app/client/api/tarvo_client_async.h"

#include "app/client/api/facade_holder.h"
#include "app/client/api/tarvo_client_facade.h"

namespace tarvo {

int TarvoClientAsync::asyncInit(TarvoSessionHandle, TarvoAsyncHandle*, const char*) {
  return clientFacade()->isInitialized() ? TARVO_FAILED : TARVO_API_NOT_INITIALIZED;
}

// The operations on a resource come with the fetches; until then none is held.
int TarvoClientAsync::asyncSetPostData(TarvoAsyncHandle, const char*, TarvoAsyncPostDataCallback,
                                       TarvoUserData) {
  return TARVO_FAILED;
}
int TarvoClientAsync::asyncSetPostDataNoCb(TarvoAsyncHandle, const char*) { return TARVO_FAILED; }
int TarvoClientAsync::asyncPostData(TarvoAsyncHandle, const char*, int) { return TARVO_FAILED; }
int TarvoClientAsync::asyncPostClose(TarvoAsyncHandle) { return TARVO_FAILED; }
int TarvoClientAsync::asyncFetch(TarvoAsyncHandle, TarvoAsyncEventCallback, TarvoUserData) {
  return TARVO_FAILED;
}
int TarvoClientAsync::asyncFetchBlocking(TarvoAsyncHandle, TarvoAsyncEventCallback, TarvoUserData) {
  return TARVO_FAILED;
}
int TarvoClientAsync::getAsyncData(TarvoAsyncHandle, char*, int, int*) { return TARVO_FAILED; }
int TarvoClientAsync::abortAsync(TarvoAsyncHandle) { return TARVO_FAILED; }
int TarvoClientAsync::asyncClose(TarvoAsyncHandle) { return TARVO_FAILED; }

void TarvoClientAsync::shutdown() {}

std::shared_ptr<TarvoClientAsync> clientAsync(bool reset) {
  static auto* holder = new FacadeHolder<TarvoClientAsync>;
  return holder->get(reset);
}

}  // namespace tarvo
