// The firmware update of the connected device: the transfer methods (a stream after a prepared
// flash address, or 256-byte blocks with CRC-16 and packet numbers in three RPC models) and the
// update procedure (identity ping, model check, sending, restart in update mode, the device's
// CRC check with resends, version check, the update log).
//
// It runs on the GUI thread through the library wrapper. Every wait goes through `timing`
// (tests pass them at once); the real waits run a local event loop, so windows stay responsive
// while the device restarts. Progress lines go to the host's log (the device window's memo).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "core/firmware_package.h"
#include "core/tarvo.h"

namespace brannic {

// What the update needs of the window it runs in.
struct FirmwareHost {
  std::function<QString()> device;
  std::function<int()> streamDelay;  // ms after each stream write or RPC block
  std::function<void(const QString&)> log;
  std::function<void()> clearLog;
  std::function<QStringList()> logLines;
};

// Raised when an image file cannot be read: it ends the whole update with the message.
struct FirmwareFileError {
  QString message;
};

class TFirmwareUpdate {
 public:
  static constexpr int kChunk = 4096;
  static constexpr int kBlock = 256;

  TFirmwareUpdate(TUTarvo& tarvo, FirmwareHost host);

  // Waits through a local event loop (the program's), clock of the wrapper.
  static TarvoTiming eventLoopTiming();
  void setTiming(const TarvoTiming& timing) { timing_ = timing; }

  // ---- settings
  QString plsfile;        // the open profile (section TarvoSection, key DF_HPM_SETPKTNUM)
  QString directorypath;  // program folder + "/"; logs go to "log/userlog/"
  // How long to wait for the device after the restart in update mode.
  int restartBoundMs = 600000;
  // Bound of the loops that wait for a status of 0, 6 or 7 (one ask every 500 ms).
  int statusPollLimit = 240;
  // Continuous test: notes go to the log instead of message boxes.
  bool continuousMode = false;
  // Step 12: called with the result of every update that reached its log.
  std::function<void(bool)> OnUpdateDone;

  QString CurrentUpdateSWFile;
  std::uint16_t RPCPacketNumber = 0;
  bool running() const { return running_; }

  // ---- the procedure
  bool UpdateSW(const QString& UpdateswFile);

  // ---- transfer methods
  bool StreamUpload(std::uint32_t id, std::uint32_t size, const QString& name, std::uint32_t crc);
  bool StreamWriteFile(std::uint32_t id, const QString& path, std::uint32_t size);
  bool RpcUploadBasic(std::uint32_t id, std::uint32_t size, const QString& path, std::uint32_t crc);
  bool RpcUploadDisplay(std::uint32_t id, std::uint32_t size, const QString& path,
                        std::uint32_t crc);
  bool RpcUploadErase(std::uint32_t id, std::uint32_t size, const QString& path, std::uint32_t crc);
  bool RpcPreErase();
  int SendRpcBlocks(int chunkIndex, int blockCount, std::uint32_t state, const QByteArray& chunk);

  // Control request "FlashWriteNostream.json" (payload {9}); the reply status.
  int control(std::uint32_t state, std::uint32_t blocknumber = 0);

 private:
  bool runUpdate(const QString& UpdateswFile, bool& writeLog);
  bool sendFile(const TUpdatePackage& package, int k, const QString& rpcFolder, bool resend);
  // Whether the first sending of `f` sends anything (its transfer type and RPC model).
  static bool sendsOnFirstSending(const TUpdateFile& f);
  QString firstSendingPath(const TUpdateFile& f, const QString& rpcFolder) const;
  // Why the package cannot be sent ("" when it can): no selected file that is sent, a selected
  // file the config does not list, or a file whose size or CRC-32 differs from the package's.
  // A missing image raises FirmwareFileError.
  QString packageProblem(const TUpdatePackage& package, const QString& configFile,
                         const QString& rpcFolder);
  bool waitForDevice();
  int readCrcResult(std::uint32_t setPktNum, bool& read);
  void saveUpdateLog(bool result);
  void note(const QString& text);
  void log(const QString& text);
  void wait(int ms);
  int request(const QString& name, const QString& body);
  QByteArray readImage(const QString& path, std::uint32_t size);
  // Prepares an RPC transfer and reads the image; false when the image is short.
  void prepareRpc(std::uint32_t id, std::uint32_t size, std::uint32_t crc);
  // Asks `state` every 500 ms until the status is one of `ends` (or 7 `sevens` times in a
  // row when sevens > 0); the bound gives 6.
  int poll(std::uint32_t state, std::initializer_list<int> ends, int sevens,
           std::uint32_t blocknumber = 0);
  void sendRest(const QByteArray& data, int fullChunks, std::uint32_t state, int& last);

  TUTarvo& tarvo_;
  FirmwareHost host_;
  TarvoTiming timing_;
  bool running_ = false;
};

}  // namespace brannic
