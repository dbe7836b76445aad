// The library wrapper: binds 18 exports of libtarvo_client_api.so (beside the executable first,
// then on the loader path), starts the library, opens the session (making the profile when the
// first attempt fails), hands over the device interface document, runs the byte stream of bulk
// transfers in 512-byte chunks, and builds and reads the device requests' JSON.
//
// Everything runs on the GUI thread. Calls block; SendQuery and the stream reads and writes pump
// pending events (around the request, through the progress callback, under a message box) and
// mark the wrapper busy meanwhile. A device call that a handler makes during such a pump is
// refused by the wrapper (see kBusy); handlers may still check isBusy() to skip their work.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "core/desktop_settings.h"
#include "tarvo_client_api.h"

namespace brannic {

// The bound exports; each null when the library or the export is missing. Tests replace them.
struct TarvoFunctions {
  int (*TarvoStartUp)(const char* homeDir) = nullptr;
  int (*TarvoShutdown)() = nullptr;
  int (*TarvoOpenSession)(TarvoSessionHandle* session, const char* user,
                          const char* password) = nullptr;
  int (*TarvoCloseSession)(TarvoSessionHandle session) = nullptr;
  int (*TarvoVersionString)(char** text) = nullptr;
  int (*TarvoRpcSetDefaultInterface)(TarvoSessionHandle session, const char* document,
                                     char** errorMessage) = nullptr;
  int (*TarvoRpcSetInterface)(TarvoSessionHandle session, const char* deviceHost,
                              const char* document, char** errorMessage) = nullptr;
  int (*TarvoRpcInvoke)(TarvoSessionHandle session, const char* url, char** json) = nullptr;
  int (*TarvoStreamOpen)(TarvoStreamHandle* stream, TarvoSessionHandle session,
                         const char* deviceHost) = nullptr;
  int (*TarvoStreamClose)(TarvoStreamHandle stream) = nullptr;
  int (*TarvoStreamRead)(TarvoStreamHandle stream, char** data, int* length) = nullptr;
  int (*TarvoStreamReadIntoBuf)(TarvoStreamHandle stream, char* buffer, int bufferSize,
                                int* length) = nullptr;
  int (*TarvoStreamWrite)(TarvoStreamHandle stream, const char* data, int length) = nullptr;
  const char* (*TarvoStatusStr)(int status) = nullptr;
  int (*TarvoFree)(void* block) = nullptr;
  int (*TarvoGetLocalDevices)(char*** list, int* count) = nullptr;
  int (*TarvoCreateProfile)(const char* user, const char* password) = nullptr;
  int (*tarvoCreateSelfSignedProfile)(const char* commonName, const char* password) = nullptr;
};

// Loads the first of `candidates` that dlopen accepts (a path or a bare name for the loader
// path) and resolves the plain export names. `handle` is null when nothing loaded.
TarvoFunctions bindTarvoLibrary(const QStringList& candidates, void*& handle);
// <program folder>/libtarvo_client_api.so, then the bare name and its SONAME.
QStringList defaultLibraryCandidates();

// Waits and the clock of the wrapper, replaceable so that tests do not wait them out.
struct TarvoTiming {
  std::function<void(int ms)> wait;
  std::function<qint64()> nowMs;
  std::function<void()> pumpEvents;
  static TarvoTiming real();
};

class TUTarvo {
 public:
  static constexpr int kChunk = 512;

  // Binds the library from defaultLibraryCandidates().
  TUTarvo();
  // Binds from `candidates` (empty: nothing bound).
  explicit TUTarvo(const QStringList& candidates);
  // Uses `functions` as they are (tests).
  explicit TUTarvo(const TarvoFunctions& functions);
  virtual ~TUTarvo();
  TUTarvo(const TUTarvo&) = delete;
  TUTarvo& operator=(const TUTarvo&) = delete;

  TarvoFunctions& functions() { return fn_; }
  bool libraryLoaded() const { return module_ != nullptr; }
  void setTiming(const TarvoTiming& timing) { timing_ = timing; }
  // Deadline of one stream chunk (the watchdog), in ms.
  void setStreamChunkTimeout(int ms) { chunkTimeoutMs_ = ms; }
  // Values shared with the devices.
  void setPingNumber(std::uint32_t number) { pingNumber_ = number; }
  std::uint32_t pingNumber() const { return pingNumber_; }
  void setModelNumbers(const QStringList& gatewayItems, const QString& zunt8Item);
  // Ping number, item numbers and the chunk deadline from the system file's settings.
  void applySettings(const DesktopSettings& settings);

  // One device call at a time. A device call (SendQuery, ping, StartStream, StopStream,
  // ReadStream, WriteStream) made while another runs, from a handler called during its event
  // pump, is refused: it reaches nothing in the library, shows no message, leaves the running
  // call's transfer and counters alone, and gives
  //   SendQuery    busyReply(), an error reply: the reply readers take it as a failure (status
  //                1, JsonToValue "error") and set errormessage to its body;
  //   ping         false, the device's identity fields untouched;
  //   StartStream  false;  StopStream true (closing failed);
  //   WriteStream  kBusy;
  //   ReadStream   nothing, with streamIncomplete() set and partialRead() empty.
  // The running call then completes as if nothing had happened. kBusy is the wrapper's own
  // status: library statuses are 0..255, the wrapper's own are negative.
  static constexpr int kBusy = -2;
  static const QString& busyReply();

  int Init(const QString& user, const QString& password);
  void Close();
  QStringList GetLocal();
  bool setQueriesFile(const QString& name);
  void ShowError(int status);
  QString GetTarvoStatusStr(int status);
  bool StartStream(const QString& device);
  // True when closing failed.
  bool StopStream();
  // The bytes received: fewer than readLength (and streamIncomplete() set) when the transfer
  // stopped early; empty after a library error.
  QByteArray ReadStream(std::uint32_t readLength);
  // 0 when every byte was written; the failing status otherwise, 18 when stopped by the
  // deadline or when there is nothing to write.
  int WriteStream(const QByteArray& data, int streamDelay);
  bool streamIncomplete() const { return streamIncomplete_; }
  // The bytes a read received before a library error ended it (ReadStream gave empty).
  const QByteArray& partialRead() const { return partialRead_; }
  virtual void DoUpdateProgress();
  std::function<void(TUTarvo&)> OnUpdateProgress;

  // Device requests.
  QString SendQuery(const QString& device, const QString& request, const QString& data);
  static QString ValueToJson(const QString& address, const QString& length, const QString& obj);
  static QString FormatSaveSetpoint(int obj, int address, int savevalue);
  static QString FormatRWData(std::uint32_t address, std::uint32_t length);
  static QString GetCMD(int cmd);
  static QString prepareUpdateData(std::uint32_t fileid, std::uint32_t filesize,
                                   std::uint32_t crc32);
  static QString prepareFlashWriteNostream(std::uint32_t state, std::uint32_t blocknumber,
                                           const QByteArray& payload);
  QString V2prepareFlashWriteNostream(std::uint32_t state, std::uint32_t blocknumber,
                                      std::uint32_t blockcrc, const QByteArray& payload);
  static QString prepareSystemIdentify(int id);
  QString pingBody() const;
  static QString accountBody(const QString& account);

  QString JsonToValue(const QString& json);
  int getResponseStatus(const QString& json);
  std::uint32_t getpingResponse(const QString& json);
  bool ping(const QString& device);
  bool isGateway() const;
  bool isZunt8() const;

  bool isBusy() const { return busy_; }
  TarvoSessionHandle SessionHandle() const { return session_; }
  const QString& queriesFile() const { return queriesFile_; }

  QString versionHP, versionNP, versionBT, model, varenummer, errormessage, SlaveDeviceNum,
      SlaveModel, GatewayVersion;
  std::uint32_t currentstreamlength = 0;
  std::uint32_t currentstreamprogress = 0;

 private:
  // Marks the wrapper busy for the life of a device call that pumps events.
  struct Busy {
    explicit Busy(TUTarvo& t) : t_(t) { t_.busy_ = true; }
    ~Busy() { t_.busy_ = false; }
    TUTarvo& t_;
  };
  // StopStream without the refusal: also run by the busy stream calls themselves.
  bool closeStream();
  void closeStreamWithRetries();
  void freeBlock(void* block);
  bool pingOnce(const QString& device);

  TarvoFunctions fn_;
  void* module_ = nullptr;
  TarvoTiming timing_;
  int chunkTimeoutMs_ = 2000;
  std::uint32_t pingNumber_ = 2718281828u;
  QStringList gatewayItems_;
  QString zunt8Item_;
  QString queriesFile_ = QStringLiteral("standalone.xml");
  TarvoSessionHandle session_ = 0;
  TarvoStreamHandle stream_ = 0;
  bool streamIncomplete_ = false;
  QByteArray partialRead_;
  bool busy_ = false;
};

// The program's one wrapper, made at first use.
TUTarvo& Tarvo();

}  // namespace brannic
