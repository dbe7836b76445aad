#include "app/client/api/tarvo_client_stream.h"

#include "app/client/api/facade_holder.h"
#include "app/client/api/tarvo_client_facade.h"

namespace tarvo {

int TarvoClientStream::unavailable() {
  return clientFacade()->isInitialized() ? TARVO_FAILED : TARVO_API_NOT_INITIALIZED;
}

int TarvoClientStream::streamOpen(TarvoStreamHandle*, TarvoSessionHandle, const char*) {
  return unavailable();
}
int TarvoClientStream::streamRead(TarvoStreamHandle, char**, int*) { return unavailable(); }
int TarvoClientStream::streamReadIntoBuf(TarvoStreamHandle, char*, int, int*) {
  return unavailable();
}
int TarvoClientStream::streamWrite(TarvoStreamHandle, const char*, int) { return unavailable(); }
int TarvoClientStream::streamSetOption(TarvoStreamHandle, int, const void*, int) {
  return unavailable();
}
int TarvoClientStream::streamConnectionType(TarvoStreamHandle, int*) { return unavailable(); }
int TarvoClientStream::streamClose(TarvoStreamHandle) { return unavailable(); }

void TarvoClientStream::shutdown() {}

std::shared_ptr<TarvoClientStream> clientStream(bool reset) {
  static auto* holder = new FacadeHolder<TarvoClientStream>;
  return holder->get(reset);
}

}  // namespace tarvo
