// The stream facade: the singleton behind the seven stream functions of the C interface.
// Every operation tests start-up first (3), through the client facade.
#pragma once

#include <memory>

#include "tarvo_client_api.h"

namespace tarvo {

class TarvoClientStream {
 public:
  TarvoClientStream() = default;
  TarvoClientStream(const TarvoClientStream&) = delete;
  TarvoClientStream& operator=(const TarvoClientStream&) = delete;

  int streamOpen(TarvoStreamHandle* stream, TarvoSessionHandle session, const char* deviceHost);
  int streamRead(TarvoStreamHandle stream, char** data, int* length);
  int streamReadIntoBuf(TarvoStreamHandle stream, char* buffer, int bufferSize, int* length);
  int streamWrite(TarvoStreamHandle stream, const char* data, int length);
  int streamSetOption(TarvoStreamHandle stream, int option, const void* value, int valueLength);
  int streamConnectionType(TarvoStreamHandle stream, int* type);
  int streamClose(TarvoStreamHandle stream);
  // The stream step of tarvoShutdown: releases every stream.
  void shutdown();

 private:
  // 3 before start-up, else 18 (for the operations still to come).
  static int unavailable();
};

std::shared_ptr<TarvoClientStream> clientStream(bool reset = false);

}  // namespace tarvo
