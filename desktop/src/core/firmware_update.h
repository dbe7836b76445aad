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

// The states of the device's RPC transfer, named by "nostreamstate" of the control request
// ("FlashWriteNostream.json") and of the block request ("FlashWriteNostreamV2.json").
enum class RpcState : std::uint32_t {
  kStartBasic = 1,      // start of a model 0 transfer
  kBasicBlock = 2,      // a data block of model 0
  kInit = 5,            // init (models 1 and 2)
  kDisplayCheck = 6,    // wait for the display check (model 1)
  kPreErase = 7,        // start the pre-erase
  kBlock = 8,           // a data block of models 1 and 2
  kSendToDisplay = 11,  // hand the received program to the display (model 1)
  kGo = 12,
  kAbort = 13,  // de-init and abort the upload
  kWaitPreErase = 14,
  kReset = 15,
  kWaitReset = 16,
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
  // Called with the result of every update that reached its log.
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
  // Sends blocks of `chunk` (chunk number `chunkIndex` of the image) until `blockCount` are
  // taken, a block is answered with status 1, or eleven block errors; each failed block is sent
  // again. The status: 6 for a model 0 chunk with any error, else the low half of the last reply.
  int SendRpcBlocks(int chunkIndex, int blockCount, RpcState state, const QByteArray& chunk);

  // Control request "FlashWriteNostream.json" (payload {9}); the reply status.
  int control(RpcState state, std::uint32_t blocknumber = 0);

 private:
  // How the chunk loop of one RPC model goes on after a failed chunk.
  struct ChunkPlan {
    RpcState blockState;
    // Failed chunks are counted over the whole transfer, not per chunk: the loop sends a failed
    // chunk again until this many failures in all, then stops (1: the first failure stops it).
    int failureLimit;
    // Whether the rest after the full chunks is sent even when failures stopped the loop.
    bool restAfterStop;
    QString restLine;  // logged before the rest
  };
  struct ChunkRun {
    int chunksSent = 0;    // full chunks the device took
    bool stopped = false;  // the failure limit was reached
    int lastStatus = 0;    // of the last chunk or rest sent
  };
  // The image's full 4096-byte chunks in order, then the rest as 256-byte blocks.
  ChunkRun sendChunks(const QByteArray& data, const ChunkPlan& plan);
  // The common start of an RPC transfer: the preparation request, the image, the progress total.
  QByteArray startRpc(std::uint32_t id, std::uint32_t size, std::uint32_t crc, const QString& path);
  void logElapsed(qint64 start);

  // The steps of the update; each false ends it (with the update log unless noted).
  bool runUpdate(const QString& UpdateswFile, bool& writeLog);
  bool identifyDevice(const QString& device);
  // The profile's setpoint number of the CRC result; false (and no update log) when none.
  bool readSetPktNum(std::uint32_t& setPktNum);
  bool loadPackage(const QString& UpdateswFile, TUpdatePackage& package);
  bool modelMatches(const TUpdatePackage& package);
  bool checkPackage(const TUpdatePackage& package, const QString& UpdateswFile,
                    const QString& rpcFolder);
  bool sendSelectedFiles(const TUpdatePackage& package, const QString& rpcFolder);
  // Restarts in update mode and reads the CRC result, resending files with a CRC error, for
  // at most five passes.
  bool restartAndVerify(const QString& device, const TUpdatePackage& package,
                        std::uint32_t setPktNum, const QString& rpcFolder, bool& missingVersion);
  // Compares the device's version of verified file `k` with the package's.
  void checkVersion(const TUpdatePackage& package, int k, bool& missingVersion);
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
  // The preparation request of an RPC transfer, up to five times until it answers above 1.
  void prepareRpc(std::uint32_t id, std::uint32_t size, std::uint32_t crc);
  // Asks `state` every 500 ms until the status is one of `ends` (or 7 `sevens` times in a
  // row when sevens > 0); the bound gives 6.
  int poll(RpcState state, std::initializer_list<int> ends, int sevens,
           std::uint32_t blocknumber = 0);

  TUTarvo& tarvo_;
  FirmwareHost host_;
  TarvoTiming timing_;
  bool running_ = false;
};

}  // namespace brannic
