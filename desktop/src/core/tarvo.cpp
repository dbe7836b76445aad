/*
 * Loads the Tarvo client library at run time and wraps its session, query interface and single
 * stream. Init opens the session and loads the queries file; StartStream needs that session, and
 * ReadStream and WriteStream need the stream it opened. Each library function is tested for null
 * before it is called, and only the low byte of its status counts. busy_ refuses a second transfer
 * or a stream open or close from within a running transfer, for instance out of the progress
 * callback.
 */
#include "core/tarvo.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <algorithm>

#include "core/message_sink.h"
#include "core/program_folder.h"

namespace brannic {

// The copy beside the program comes first; the two bare names leave the search to the dynamic
// loader.
QStringList defaultLibraryCandidates() {
  return {programPath(QStringLiteral("libtarvo_client_api.so")),
          QStringLiteral("libtarvo_client_api.so"), QStringLiteral("libtarvo_client_api.so.4")};
}

TarvoFunctions bindTarvoLibrary(const QStringList& candidates, void*& handle) {
  TarvoFunctions fn;
  handle = nullptr;
  for (const QString& candidate : candidates) {
    // A path is only tried when the file is there, so that a missing file beside the program
    // does not fall through to a search by that name.
    if (candidate.contains('/') && !QFile::exists(candidate)) continue;
    // RTLD_NOW makes a library with unresolved functions fail here, so the next candidate gets its
    // turn. The first one that loads is kept, even if names looked up below are absent.
    handle = dlopen(QFile::encodeName(candidate).constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
  }
  if (!handle) return fn;
  auto bind = [&](auto& field, const char* name) {
    // dlsym gives null for an absent name, which the methods test later. The cast takes the
    // field's own type, so a wrong signature goes unnoticed.
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(dlsym(handle, name));
  };
  bind(fn.TarvoStartUp, "tarvoStartup");
  bind(fn.TarvoShutdown, "tarvoShutdown");
  bind(fn.TarvoOpenSession, "tarvoOpenSession");
  bind(fn.TarvoCloseSession, "tarvoCloseSession");
  bind(fn.TarvoVersionString, "tarvoVersionString");
  bind(fn.TarvoRpcSetDefaultInterface, "tarvoRpcSetDefaultInterface");
  bind(fn.TarvoRpcSetInterface, "tarvoRpcSetInterface");
  bind(fn.TarvoRpcInvoke, "tarvoRpcInvoke");
  bind(fn.TarvoStreamOpen, "tarvoStreamOpen");
  bind(fn.TarvoStreamClose, "tarvoStreamClose");
  bind(fn.TarvoStreamRead, "tarvoStreamRead");
  bind(fn.TarvoStreamReadIntoBuf, "tarvoStreamReadIntoBuf");
  bind(fn.TarvoStreamWrite, "tarvoStreamWrite");
  bind(fn.TarvoStatusStr, "tarvoStatusStr");
  bind(fn.TarvoFree, "tarvoFree");
  bind(fn.TarvoGetLocalDevices, "tarvoGetLocalDevices");
  bind(fn.TarvoCreateProfile, "tarvoCreateProfile");
  bind(fn.tarvoCreateSelfSignedProfile, "tarvoCreateSelfSignedProfile");
  return fn;
}

TarvoTiming TarvoTiming::real() {
  TarvoTiming t;
  t.wait = [](int ms) {
    // A negative delay cast to unsigned would become an enormous sleep.
    if (ms > 0) QThread::msleep(static_cast<unsigned long>(ms));
  };
  // One clock serves every instance and starts only once; being static, it outlives this call and
  // needs no capture in the lambda.
  static QElapsedTimer clock;
  if (!clock.isValid()) clock.start();
  t.nowMs = [] { return clock.elapsed(); };
  t.pumpEvents = [] {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
  };
  return t;
}

TUTarvo::TUTarvo() : TUTarvo(defaultLibraryCandidates()) {}

TUTarvo::TUTarvo(const QStringList& candidates) : timing_(TarvoTiming::real()) {
  fn_ = bindTarvoLibrary(candidates, module_);
  applySettings(DesktopSettings{});
}

TUTarvo::TUTarvo(const TarvoFunctions& functions) : fn_(functions), timing_(TarvoTiming::real()) {
  applySettings(DesktopSettings{});
}

void TUTarvo::applySettings(const DesktopSettings& settings) {
  pingNumber_ = settings.pingNumber;
  gatewayItems_ = settings.gatewayItemNumbers;
  zunt8Item_ = settings.zunt8ItemNumber;
  chunkTimeoutMs_ = settings.streamChunkTimeoutMs;
}

// The library stays loaded until the process ends: its threads and static objects outlive
// any wrapper, and the program never shuts it down.
TUTarvo::~TUTarvo() = default;

void TUTarvo::setModelNumbers(const QStringList& gatewayItems, const QString& zunt8Item) {
  gatewayItems_ = gatewayItems;
  zunt8Item_ = zunt8Item;
}

// Memory from the library has to go back through its own free function. Null is accepted, so
// callers can pass optional results directly.
void TUTarvo::freeBlock(void* block) {
  if (block && fn_.TarvoFree) fn_.TarvoFree(block);
}

// Returns 0 on success, -1 without the needed functions, otherwise the library's status. When the
// first open fails, whatever the status, a profile is created from the same user and password and
// the open is tried once more; that first failure is not shown. The result of setQueriesFile does
// not change the return value.
int TUTarvo::Init(const QString& user, const QString& password) {
  if (!fn_.TarvoStartUp || !fn_.TarvoOpenSession) {
    ShowMessage(QStringLiteral("No TarvoStartUp/TarvoOpenSession Function Loaded"));
    return -1;
  }
  int s = fn_.TarvoStartUp("tarvo_config") & 0xFF;
  if (s != 0) return s;
  queriesFile_ = QStringLiteral("standalone.xml");
  const QByteArray u = user.toLatin1();
  const QByteArray p = password.toLatin1();
  s = fn_.TarvoOpenSession(&session_, u.constData(), p.constData()) & 0xFF;
  if (s == 0) {
    setQueriesFile(queriesFile_);
    return 0;
  }
  if (!fn_.TarvoCreateProfile) return s;
  s = fn_.TarvoCreateProfile(u.constData(), p.constData()) & 0xFF;
  if (s != 0) {
    ShowError(s);
    return s;
  }
  s = fn_.TarvoOpenSession(&session_, u.constData(), p.constData()) & 0xFF;
  if (s != 0) {
    ShowError(s);
    return s;
  }
  setQueriesFile(queriesFile_);
  return 0;
}

// The session is closed before the library is shut down, and a failure of the first step does not
// skip the second. The stream is not closed here.
void TUTarvo::Close() {
  if (!fn_.TarvoCloseSession) {
    ShowMessage(QStringLiteral("No TarvoCloseSession Function Loaded"));
  } else {
    const int s = fn_.TarvoCloseSession(session_) & 0xFF;
    if (s != 0) ShowError(s);
  }
  if (!fn_.TarvoShutdown) {
    ShowMessage(QStringLiteral("No TarvoShutdown Function Loaded"));
  } else {
    const int s = fn_.TarvoShutdown() & 0xFF;
    if (s != 0) ShowError(s);
  }
}

// Starts the library itself, so no session is needed. Each name and then the array are freed
// separately; a null entry adds no device.
QStringList TUTarvo::GetLocal() {
  QStringList devices;
  if (!fn_.TarvoStartUp || (fn_.TarvoStartUp("tarvo_config") & 0xFF) != 0) return devices;
  if (!fn_.TarvoGetLocalDevices) return devices;
  char** list = nullptr;
  int count = 0;
  if ((fn_.TarvoGetLocalDevices(&list, &count) & 0xFF) != 0 || !list) return devices;
  for (int i = 0; i < count; ++i) {
    if (list[i]) devices << QString::fromLatin1(list[i]);
    freeBlock(list[i]);
  }
  freeBlock(list);
  return devices;
}

bool TUTarvo::setQueriesFile(const QString& name) {
  if (!fn_.TarvoRpcSetDefaultInterface) return false;
  const QString folder = programPath(QStringLiteral("tarvo_config"));
  const QString file = folder + '/' + name;
  if (!QDir(folder).exists() || !QFile::exists(file)) return false;
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return false;
  // The lines joined without their line breaks.
  QByteArray document;
  while (!f.atEnd()) {
    QByteArray line = f.readLine();
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    document += line;
  }
  char* error = nullptr;
  const int s = fn_.TarvoRpcSetDefaultInterface(session_, document.constData(), &error) & 0xFF;
  if (s == 0) {
    freeBlock(error);
    return true;
  }
  // The library's own explanation is preferred over the general status text. It is copied into the
  // message before the block is freed. A missing folder or file returned false above without a
  // message.
  ShowMessage(error ? QString::fromLatin1(error) : GetTarvoStatusStr(s));
  freeBlock(error);
  return false;
}

QString TUTarvo::GetTarvoStatusStr(int status) {
  if (!fn_.TarvoStatusStr) {
    ShowMessage(QStringLiteral("No TarvoStatusStr Function Loaded"));
    return {};
  }
  const char* text = fn_.TarvoStatusStr(status);
  return text ? QString::fromLatin1(text) : QString();
}

void TUTarvo::ShowError(int status) {
  // Tested here as well, since GetTarvoStatusStr would show its message and an empty one would
  // follow.
  if (!fn_.TarvoStatusStr) {
    ShowMessage(QStringLiteral("No TarvoStatusStr Function Loaded"));
    return;
  }
  ShowMessage(GetTarvoStatusStr(status));
}

bool TUTarvo::StartStream(const QString& device) {
  // Opening during a transfer would replace the stream_ it is using.
  if (busy_ || !fn_.TarvoStreamOpen) return false;
  const QByteArray d = device.toLatin1();
  const int s = fn_.TarvoStreamOpen(&stream_, session_, d.constData()) & 0xFF;
  if (s == 0) return true;
  ShowError(s);
  return false;
}

// The result is reversed against StartStream: false means closed, true means that the stream is
// busy, the close function is absent or the close failed.
bool TUTarvo::StopStream() {
  if (busy_) return true;
  return closeStream();
}

bool TUTarvo::closeStream() {
  if (!fn_.TarvoStreamClose) return true;
  const int s = fn_.TarvoStreamClose(stream_) & 0xFF;
  if (s == 0) return false;
  ShowError(s);
  return true;
}

void TUTarvo::closeStreamWithRetries() {
  // Six attempts with a second between them, so a stubborn stream holds the caller for about five
  // seconds, and each refused close shows its own message.
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) timing_.wait(1000);
    if (!closeStream()) return;
  }
}

void TUTarvo::DoUpdateProgress() {
  if (OnUpdateProgress) OnUpdateProgress(*this);
}

// Returns readLength bytes on success. A library error closes the stream and returns nothing, with
// the bytes so far in partialRead_; a time-out leaves the stream open and returns those bytes
// directly. streamIncomplete_ tells both cases from a complete read.
QByteArray TUTarvo::ReadStream(std::uint32_t readLength) {
  if (busy_) {
    streamIncomplete_ = true;
    partialRead_.clear();
    return {};
  }
  Busy busy(*this);
  streamIncomplete_ = false;
  partialRead_.clear();
  currentstreamlength = readLength;
  currentstreamprogress = 0;
  if (readLength == 0) return {};
  if (!fn_.TarvoStreamReadIntoBuf) {
    ShowMessage(QStringLiteral("No TarvoStreamReadData Function Loaded"));
    streamIncomplete_ = true;
    return {};
  }
  QByteArray buffer(static_cast<qsizetype>(readLength), '\0');
  std::uint32_t received = 0;
  qint64 lastProgress = timing_.nowMs();
  bool timedOut = false;
  while (received < readLength) {
    // The library takes the length as an int, so a read of 3000000000 bytes first asks for
    // 2147483647.
    const std::uint32_t room = std::min<std::uint32_t>(readLength - received, 0x7FFFFFFF);
    int n = 0;
    const int s =
        fn_.TarvoStreamReadIntoBuf(stream_, buffer.data() + received, static_cast<int>(room), &n) &
        0xFF;
    if (s != 0) {
      closeStreamWithRetries();
      ShowError(s);
      streamIncomplete_ = true;
      partialRead_ = buffer.left(static_cast<qsizetype>(received));
      return {};
    }
    const qint64 now = timing_.nowMs();
    if (n > 0) {
      received += std::min<std::uint32_t>(static_cast<std::uint32_t>(n), room);
      currentstreamprogress = received;
      DoUpdateProgress();
    }
    // Tested before lastProgress moves on, so a late chunk also ends the read: with a limit of
    // 1000, data at 1300 after progress at 200 is kept but stops the loop. The chunk that
    // completes the read cannot time out.
    if (received < readLength && now - lastProgress > chunkTimeoutMs_) {
      timedOut = true;
      break;
    }
    if (n > 0) lastProgress = now;
  }
  // Set again at the end: a refused read during this one's pump set it for its own caller.
  streamIncomplete_ = timedOut;
  if (timedOut) {
    ShowMessage(QStringLiteral("Stream Read, Timeout :("));
    buffer.truncate(static_cast<qsizetype>(received));
  }
  return buffer;
}

// Returns TARVO_OK only when all bytes were accepted. A full buffer repeats the same chunk, a
// closed stream is closed on this side too, and any other status is returned with the stream left
// as it is. Empty data counts as failed.
int TUTarvo::WriteStream(const QByteArray& data, int streamDelay) {
  if (busy_) return kBusy;
  if (!fn_.TarvoStreamWrite) {
    ShowMessage(QStringLiteral("No TarvoStreamWrite Function Loaded"));
    return TARVO_FAILED;
  }
  Busy busy(*this);
  currentstreamlength = static_cast<std::uint32_t>(data.size());
  currentstreamprogress = 0;
  if (data.isEmpty()) return TARVO_FAILED;
  const qsizetype length = data.size();
  qsizetype sent = 0;
  int result = TARVO_FAILED;
  qint64 chunkStart = timing_.nowMs();
  while (sent < length) {
    const int n = static_cast<int>(std::min<qsizetype>(kChunk, length - sent));
    const int s = fn_.TarvoStreamWrite(stream_, data.constData() + sent, n) & 0xFF;
    // This delay counts towards the time limit below, so with more than one chunk streamDelay must
    // stay under chunkTimeoutMs_.
    timing_.wait(streamDelay);
    result = s;
    if (s == TARVO_OK) {
      sent += n;
      currentstreamprogress = static_cast<std::uint32_t>(sent);
      DoUpdateProgress();
    } else if (s == TARVO_STREAM_CLOSED) {
      closeStreamWithRetries();
      return s;
    } else if (s != TARVO_BUFFER_FULL) {
      return s;
    }
    const qint64 now = timing_.nowMs();
    if (sent < length && now - chunkStart > chunkTimeoutMs_) {
      // The watchdog: a partial image is never reported as written.
      closeStreamWithRetries();
      return TARVO_FAILED;
    }
    // Only an accepted chunk restarts the limit; repeated full-buffer answers use it up.
    if (s == TARVO_OK) chunkStart = now;
  }
  return result;
}

// Created on the first call, which is also when the library is loaded; later calls share its
// session and stream.
TUTarvo& Tarvo() {
  static TUTarvo instance;
  return instance;
}

}  // namespace brannic
