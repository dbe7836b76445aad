// A byte image served over the fake library's stream reads (at most 512 bytes a call), with a
// break: from `breakAt` on every read fails with `breakStatus`, as a stream closed by the device.
#pragma once

#include <QByteArray>
#include <QStringList>
#include <algorithm>
#include <cstring>

#include "core/message_sink.h"
#include "fake_library.h"

namespace brannic::test {

struct StreamSource {
  static StreamSource*& current() {
    static StreamSource* s = nullptr;
    return s;
  }
  StreamSource() { current() = this; }
  ~StreamSource() { current() = nullptr; }

  // The fake library's functions with reads from the current source.
  static TarvoFunctions functions() {
    TarvoFunctions f = FakeLibrary::functions();
    f.TarvoStreamReadIntoBuf = [](TarvoStreamHandle, char* buffer, int size, int* length) {
      StreamSource* s = current();
      if (s->breakAt >= 0 && s->at >= s->breakAt) return s->breakStatus;
      qsizetype n = std::min<qsizetype>({size, 512, s->bytes.size() - s->at});
      if (s->breakAt >= 0) n = std::min(n, s->breakAt - s->at);
      std::memcpy(buffer, s->bytes.constData() + s->at, static_cast<size_t>(n));
      s->at += n;
      *length = static_cast<int>(n);
      return 0;
    };
    return f;
  }
  // Starts over with `image` (no break).
  void serve(const QByteArray& image) {
    bytes = image;
    at = 0;
    breakAt = -1;
  }

  QByteArray bytes;
  qsizetype at = 0;
  qsizetype breakAt = -1;
  int breakStatus = 25;
};

// Answers the text questions of the message seam from a queue (an empty queue cancels).
}  // namespace brannic::test
