/*
 * Updates the firmware of a device from a package: it identifies the device, checks the package,
 * sends the selected files, restarts the device and reads back its CRC result. UpdateSW is the
 * entry and runUpdate chains the steps. For each file sendFile chooses between the stream transfer
 * and one of three RPC uploads, which share sendChunks and SendRpcBlocks and number their blocks
 * through RPCPacketNumber. An image that cannot be opened raises FirmwareFileError, which UpdateSW
 * catches. CurrentUpdateSWFile and plsfile must be set before UpdateSW is called.
 */
#include "core/firmware_update.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <QTimer>

#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/vexhal.h"

namespace brannic {
namespace {

// Control requests and image blocks go to two different names: control() uses the first,
// SendRpcBlocks the second.
const QString kControl = QStringLiteral("FlashWriteNostream.json");
const QString kBlockRequest = QStringLiteral("FlashWriteNostreamV2.json");

QString folderOf(const QString& file) { return QFileInfo(file).absolutePath(); }

// The device's version text as a number; 0 when it is none.
std::uint32_t versionNumber(const QString& text) {
  bool ok = false;
  const qulonglong v = text.trimmed().toULongLong(&ok);
  return ok && v <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(v) : 0;
}

}  // namespace

// The device callback is called without a test and must be set; log, clearLog, streamDelay and
// logLines may be empty.
TFirmwareUpdate::TFirmwareUpdate(TUTarvo& tarvo, FirmwareHost host)
    : tarvo_(tarvo), host_(std::move(host)), timing_(eventLoopTiming()) {}

// Waits run a nested event loop, so timers and user input are handled during an update that lasts
// minutes. Any state such handlers touch can therefore change across a wait.
TarvoTiming TFirmwareUpdate::eventLoopTiming() {
  TarvoTiming t = TarvoTiming::real();
  t.wait = [](int ms) {
    if (ms <= 0) return;
    // An event loop needs the application object; without one the plain wait of the real timing is
    // used.
    if (!QCoreApplication::instance()) {
      TarvoTiming::real().wait(ms);
      return;
    }
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  };
  return t;
}

void TFirmwareUpdate::log(const QString& text) {
  if (host_.log) host_.log(text);
}

void TFirmwareUpdate::wait(int ms) {
  if (timing_.wait) timing_.wait(ms);
}

// Continuous mode runs one update after another unattended, so remarks go to the log there and do
// not hold it up with a message.
void TFirmwareUpdate::note(const QString& text) {
  if (continuousMode)
    log(text);
  else
    ShowMessage(text);
}

// The number returned is not just a status: for prepareUpdate.json a value above 1 is used as the
// flash address.
int TFirmwareUpdate::request(const QString& name, const QString& body) {
  return tarvo_.getResponseStatus(tarvo_.SendQuery(host_.device(), name, body));
}

// A control request has the same form as a data request, with one byte of value 9 in the place of
// the image data.
int TFirmwareUpdate::control(RpcState state, std::uint32_t blocknumber) {
  return request(kControl, TUTarvo::prepareFlashWriteNostream(static_cast<std::uint32_t>(state),
                                                              blocknumber, QByteArray(1, 9)));
}

// Returns at most `size` bytes; a shorter file gives a shorter array and no error, so callers that
// depend on the length compare it. The empty path, which packageImagePath returns for a refused
// name, is reported as an invalid file name.
QByteArray TFirmwareUpdate::readImage(const QString& path, std::uint32_t size) {
  QFile file(path);
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
    throw FirmwareFileError{
        QStringLiteral("Cannot open file \"%1\". %2")
            .arg(path, path.isEmpty() ? QStringLiteral("Invalid file name") : file.errorString())};
  return file.read(static_cast<qint64>(size));
}

// ---------------------------------------------------------------- stream transfer

bool TFirmwareUpdate::StreamUpload(std::uint32_t id, std::uint32_t size, const QString& name,
                                   std::uint32_t crc) {
  // The stream image comes from the folder of CurrentUpdateSWFile, while the RPC uploads get a
  // path built from the config file's folder.
  const QString path = packageImagePath(folderOf(CurrentUpdateSWFile), name);
  // One attempt is prepare, flashWrite, then the stream itself, each needing the result of the one
  // before. If any of them fails, the device is restarted and the attempt begins again with
  // prepare.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool ok = false;
    int address = 0;
    // Answers of 1 or less are no address and are asked for again, up to five times.
    for (int i = 0; i < 5; ++i) {
      address =
          request(QStringLiteral("prepareUpdate.json"), TUTarvo::prepareUpdateData(id, size, crc));
      if (address > 1) break;
    }
    if (address <= 1) {
      ShowMessage(tarvo_.errormessage);
    } else {
      log(QStringLiteral("File%1 Address: %2").arg(id).arg(address));
      int status = -1;
      for (int i = 0; i < 5; ++i) {
        status = request(QStringLiteral("flashWrite.json"),
                         TUTarvo::FormatRWData(static_cast<std::uint32_t>(address), size));
        log(QStringLiteral("flashWrite.json status-> %1").arg(status));
        if (status == 0) break;
        // A positive status is an answer from the device, which gets a second before the next
        // request; a negative one is retried without a pause.
        if (status > 0) wait(1000);
      }
      if (status == 0) {
        wait(2000);
        log(QStringLiteral("Trys: %1").arg(attempt));
        ok = StreamWriteFile(id, path, size);
      }
    }
    if (ok) return true;
    log(QStringLiteral("Restarting device and trying again"));
    // The restart is sent until it answers 0, at most five times, and the second's wait comes
    // before the test so that it also follows the request that succeeded.
    for (int i = 0; i < 5; ++i) {
      const int s = request(QStringLiteral("admincmd.json"), TUTarvo::GetCMD(42));
      wait(1000);
      if (s == 0) break;
    }
    log(QStringLiteral("retrying..."));
  }
  return false;
}

bool TFirmwareUpdate::StreamWriteFile(std::uint32_t id, const QString& path, std::uint32_t size) {
  const QByteArray bytes = readImage(path, size);
  // A file shorter than announced is refused before the stream is opened, so no partial image is
  // started.
  if (static_cast<std::uint32_t>(bytes.size()) < size) return false;
  log(QStringLiteral("Starting stream..."));
  if (!tarvo_.StartStream(host_.device())) return false;
  log(QStringLiteral("Writing file%1 to stream...").arg(id));
  bool result = false;
  if (tarvo_.WriteStream(bytes, host_.streamDelay ? host_.streamDelay() : 0) == 0) {
    log(QStringLiteral("Write Success"));
    log(QStringLiteral("closing stream..."));
    result = true;
  }
  // The stream is closed whether or not the write succeeded, and a nonzero result from closing
  // turns a successful write into a failure.
  if (tarvo_.StopStream())
    result = false;
  else
    log(QStringLiteral("Stream Closed"));
  return result;
}

// ---------------------------------------------------------------- RPC transfers

int TFirmwareUpdate::SendRpcBlocks(int chunkIndex, int blockCount, RpcState state,
                                   const QByteArray& chunk) {
  // Progress is kept in bytes and counts the chunks before this one; it moves on per chunk, not
  // per block.
  tarvo_.currentstreamprogress = static_cast<std::uint32_t>(chunkIndex) * kChunk;
  // `sent` is the index of the next block, and `errors` adds up over the whole chunk: a block that
  // gets through does not reset it, and the eleventh error ends the chunk.
  int sent = 0, errors = 0, last = 0;
  bool anyError = false;
  do {
    const QByteArray block = chunk.mid(static_cast<qsizetype>(sent) * kBlock, kBlock);
    // The CRC-16 starts afresh from 0xFFFF for each block and covers that block alone.
    const std::uint16_t crc =
        Crc16Update(0xFFFF, reinterpret_cast<const std::uint8_t*>(block.constData()),
                    static_cast<std::size_t>(block.size()), 1);
    const auto v = static_cast<std::uint32_t>(tarvo_.getResponseStatus(
        tarvo_.SendQuery(host_.device(), kBlockRequest,
                         tarvo_.V2prepareFlashWriteNostream(static_cast<std::uint32_t>(state),
                                                            RPCPacketNumber, crc, block))));
    wait(host_.streamDelay ? host_.streamDelay() : 0);
    // The reply holds the status in its low half and the packet number it answers in its high
    // half: 0x00050000 is status 0 for packet 5.
    const std::uint32_t low = v & 0xFFFF, high = v >> 16;
    last = static_cast<int>(low);
    // Both halves must fit before the block counts as delivered. Otherwise neither counter moves,
    // and the next round sends the same block under the same packet number.
    if (low == 0 && high == RPCPacketNumber) {
      ++sent;
      ++RPCPacketNumber;
    } else {
      anyError = true;
      log(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")) + " ERROR-> " +
          QStringLiteral(" Status %1 PacketNumber send %2 PacketNumber Received %3 CRC16value ")
              .arg(low)
              .arg(RPCPacketNumber)
              .arg(high) +
          QStringLiteral("%1").arg(crc, 4, 16, QChar('0')).toUpper());
      errors = low == 1 ? 99 : errors + 1;  // a status 1 stops the chunk at once
    }
  } while (!(sent > blockCount - 1 || errors > 10));
  // In the basic transfer a single bad reply marks the whole chunk as failed with 6, even when the
  // repeated block got through. The other transfers judge the chunk by its last reply.
  return state == RpcState::kBasicBlock && anyError ? 6 : last;
}

TFirmwareUpdate::ChunkRun TFirmwareUpdate::sendChunks(const QByteArray& data,
                                                      const ChunkPlan& plan) {
  constexpr int kBlocksPerChunk = kChunk / kBlock;
  // Whole chunks go through the loop below and what is left over goes out after it as the rest.
  const int full = static_cast<int>(data.size()) / kChunk;
  ChunkRun run;
  // One count of failed chunks for the whole transfer: a failed chunk is sent again, and the
  // loop stops when the failures of all chunks together reach the limit (with a limit of 6,
  // three failures on one chunk and three on another stop it).
  int failures = 0;
  while (run.chunksSent < full && failures < plan.failureLimit) {
    // chunksSent is both the count of finished chunks and the index of the one to send, so a
    // failed chunk is cut from the same place again.
    run.lastStatus =
        SendRpcBlocks(run.chunksSent, kBlocksPerChunk, plan.blockState,
                      data.mid(static_cast<qsizetype>(run.chunksSent) * kChunk, kChunk));
    if (run.lastStatus == 0)
      ++run.chunksSent;
    else
      ++failures;
  }
  // This flag is the upload's result for the callers; the status of the rest does not enter it.
  run.stopped = failures >= plan.failureLimit;
  log(plan.restLine);
  if (run.stopped && !plan.restAfterStop) return run;
  // The rest always goes out as at least one block, an empty one when the image is a whole
  // number of chunks.
  const int rest = static_cast<int>(data.size()) % kChunk;
  // A partly filled block counts as a block: a rest of kBlock + 1 bytes needs two. With no rest
  // this is 0, and the do-while in SendRpcBlocks still sends once.
  const int blocks = rest / kBlock + (rest % kBlock > 0 ? 1 : 0);
  // The rest's status replaces that of the last chunk, and RpcUploadDisplay decides on it whether
  // to start the display programming.
  run.lastStatus =
      SendRpcBlocks(full, blocks, plan.blockState, data.mid(static_cast<qsizetype>(full) * kChunk));
  return run;
}

// Announces id, size and CRC to the device, up to five times, until the answer is above 1. The
// answer is logged and not passed on, so callers judge by their own next request.
void TFirmwareUpdate::prepareRpc(std::uint32_t id, std::uint32_t size, std::uint32_t crc) {
  for (int i = 0; i < 5; ++i) {
    const int s =
        request(QStringLiteral("prepareUpdate.json"), TUTarvo::prepareUpdateData(id, size, crc));
    log(QStringLiteral("PrepareUpdate return value -> %1").arg(s));
    if (s > 1) break;
  }
}

// Sets the stream length to the announced size, against which currentstreamprogress counts. If the
// image cannot be opened, the exception leaves after the device has already been prepared.
QByteArray TFirmwareUpdate::startRpc(std::uint32_t id, std::uint32_t size, std::uint32_t crc,
                                     const QString& path) {
  prepareRpc(id, size, crc);
  QByteArray data = readImage(path, size);
  tarvo_.currentstreamlength = size;
  return data;
}

// Whole seconds by integer division: 1999 ms are logged as 1.
void TFirmwareUpdate::logElapsed(qint64 start) {
  log(QStringLiteral("RPC File upload done time elapsed ->%1 sec")
          .arg((timing_.nowMs() - start) / 1000));
}

// Repeats one control request every 500 ms until it returns a status listed in `ends`. With
// `sevens` above 0, that many 7s in a row also end it with 7; another status in between starts the
// count again. Running out of requests returns 6, which the callers treat as a failure.
int TFirmwareUpdate::poll(RpcState state, std::initializer_list<int> ends, int sevens,
                          std::uint32_t blocknumber) {
  int sevenRun = 0;
  for (int asked = 0; asked < statusPollLimit; ++asked) {
    if (asked > 0) wait(500);
    const int s = control(state, blocknumber);
    // The list is tested before the run of 7s, so a caller that lists 7 gets it at the first one.
    for (const int e : ends)
      if (s == e) return s;
    sevenRun = s == 7 ? sevenRun + 1 : 0;
    if (sevens > 0 && sevenRun >= sevens) return 7;
  }
  log(QStringLiteral("No final status from the device after %1 requests, giving up")
          .arg(statusPollLimit));
  return 6;
}

bool TFirmwareUpdate::RpcUploadBasic(std::uint32_t id, std::uint32_t size, const QString& path,
                                     std::uint32_t crc) {
  const qint64 start = timing_.nowMs();
  const QByteArray data = startRpc(id, size, crc, path);
  int status = -1;
  // 0 means that the device accepts the transfer; after five other answers it is taken as not
  // supporting it, and no data is sent.
  for (int i = 0; i < 5 && status != 0; ++i) status = control(RpcState::kStartBasic);
  if (status != 0) {
    ShowMessage(QStringLiteral("Device does not support RPC fileupload"));
    return false;
  }
  log(QStringLiteral("RPC Start write filedata"));
  // The rest goes out even after the sixth failure; the CRC check after the restart decides.
  const ChunkRun run = sendChunks(
      data, {RpcState::kBasicBlock, 6, true, QStringLiteral(" RPC Write last bit of datafile")});
  logElapsed(start);
  // The result is false only when the failed chunks reached the limit of 6.
  return !run.stopped;
}

bool TFirmwareUpdate::RpcUploadDisplay(std::uint32_t id, std::uint32_t size, const QString& path,
                                       std::uint32_t crc) {
  // The stages are reset, init, display check, pre-erase and its wait, then the data and the order
  // to program the display. Failures in reset and init return at once; from the display check on,
  // the device is told to abort first.
  const qint64 start = timing_.nowMs();
  // Packet numbers start at 1 for each upload and run on through all its chunks, and the device's
  // replies are compared with them.
  RPCPacketNumber = 1;
  const QByteArray data = startRpc(id, size, crc, path);
  // Control requests carry the number of chunks sent so far: 0 until the data goes out.
  const std::uint32_t noChunk = 0;
  // Used only before the data goes out, hence the chunk count 0. kGo is sent before kAbort, and
  // the result is false so that callers can return it directly.
  auto abort = [&] {
    log(QStringLiteral("Send Go status ->%1").arg(control(RpcState::kGo, noChunk)));
    log(QStringLiteral("Send DeInit and Abort upload status ->%1")
            .arg(control(RpcState::kAbort, noChunk)));
    return false;
  };

  int status = -1;
  // Up to four reset requests are made until one is answered with 0. Status 6 ends the upload, and
  // any other status leads straight to the next try.
  for (int r = 0; r < 4 && status != 0; ++r) {
    log(QStringLiteral("ST reset send "));
    status = control(RpcState::kReset, noChunk);
    if (status == 6) return false;
    if (status != 0) continue;
    int waited = 0, s = -1;
    // Polls at most six times, half a second apart, so about three seconds. Only 6 is a failure
    // here; if the reset is still pending after that, the upload goes on to init.
    while (waited < 6) {
      wait(500);
      s = control(RpcState::kWaitReset, noChunk);
      ++waited;
      if (s == 0 || s == 6) break;
    }
    log(QStringLiteral("status :%1 retrycount :%2").arg(s).arg(waited));
    if (s != 0 && s != 6) log(QStringLiteral("retry 5 times on reset wait just continue"));
    if (s == 6) return false;
  }
  log(QStringLiteral("ST init send "));
  if (control(RpcState::kInit, noChunk) != 0) return false;

  // 7 is listed as an end status here, so it aborts at its first appearance.
  status = poll(RpcState::kDisplayCheck, {0, 6, 7}, 0, noChunk);
  log(QStringLiteral("Wait Display Check status ->%1").arg(status));
  if (status != 0) return abort();
  status = poll(RpcState::kPreErase, {0, 6, 7}, 0, noChunk);
  log(QStringLiteral("Display Pre Erase status ->%1").arg(status));
  if (status != 0) return abort();
  // While waiting for the erase a 7 is tolerated: five in a row may still turn into 0, the sixth
  // aborts.
  status = poll(RpcState::kWaitPreErase, {0, 6}, 6, noChunk);
  log(QStringLiteral("Wait Display pre erase status ->%1").arg(status));
  if (status != 0) return abort();

  log(QStringLiteral("Start write filedata"));
  // The first failed chunk stops the transfer; the rest is sent only when none failed.
  const ChunkRun run =
      sendChunks(data, {RpcState::kBlock, 1, false, QStringLiteral("Write last bit of datafile")});
  const auto chunkNo = static_cast<std::uint32_t>(run.chunksSent);
  // lastStatus is that of the rest if it was sent, otherwise that of the chunk that stopped the
  // transfer. The display is programmed only after a 0; otherwise the upload is aborted.
  if (run.lastStatus == 0) {
    control(RpcState::kSendToDisplay, chunkNo);
    log(QStringLiteral("Send program to display"));
  } else {
    log(QStringLiteral("Send DeInit and Abort upload status ->%1")
            .arg(control(RpcState::kAbort, chunkNo)));
  }
  logElapsed(start);
  return !run.stopped;
}

bool TFirmwareUpdate::RpcUploadErase(std::uint32_t id, std::uint32_t size, const QString& path,
                                     std::uint32_t crc) {
  // Differs from the display upload in its strictness: reset, init and pre-erase fail only on
  // status 6, and every other answer lets the upload continue.
  const qint64 start = timing_.nowMs();
  RPCPacketNumber = 1;
  const QByteArray data = startRpc(id, size, crc, path);
  log(QStringLiteral("Reset send "));
  if (control(RpcState::kReset) == 6) return false;
  log(QStringLiteral("Init send "));
  if (control(RpcState::kInit) == 6) return false;
  int status = control(RpcState::kPreErase);
  log(QStringLiteral("Pre Erase status ->%1").arg(status));
  if (status == 6) return false;
  // 0 and 1 end the wait, and six 7s in a row end it with 7; in all three cases the data is sent.
  // Status 6, also the one poll returns when it gives up, ends the upload.
  status = poll(RpcState::kWaitPreErase, {0, 1, 6}, 6);
  log(QStringLiteral("Wait RPC  Pre erase status ->%1").arg(status));
  if (status == 6) return false;

  log(QStringLiteral("Start write filedata"));
  // The sixth failed chunk of the transfer stops it, and then the rest is not sent.
  const ChunkRun run =
      sendChunks(data, {RpcState::kBlock, 6, false, QStringLiteral("Write last bit of datafile")});
  logElapsed(start);
  return !run.stopped;
}

bool TFirmwareUpdate::RpcPreErase() {
  // Erasing moves no image data, so progress and length are cleared and do not keep the values of
  // an earlier file.
  tarvo_.currentstreamprogress = 0;
  tarvo_.currentstreamlength = 0;
  // The text is a parameter because the two callers log slightly different lines; the requests are
  // the same.
  auto abort = [&](const char* deinit) {
    log(QStringLiteral("RPC Go status ->%1").arg(control(RpcState::kGo)));
    log(QString::fromLatin1(deinit) + QString::number(control(RpcState::kAbort)));
    return false;
  };
  int status = poll(RpcState::kPreErase, {0, 6, 7}, 0);
  log(QStringLiteral("RPC Pre Erase status ->%1").arg(status));
  if (status != 0) return abort("RPC DeInit and Abort upload status ->");
  // Reached only after the erase request returned 0. Just a final 0 counts as erased; 6, a run of
  // six 7s and an exhausted poll all abort.
  status = poll(RpcState::kWaitPreErase, {0, 6}, 6);
  log(QStringLiteral("Wait RPC  Pre erase status ->%1").arg(status));
  if (status == 0) return true;
  return abort("RPC  DeInit and Abort upload status ->");
}

// ---------------------------------------------------------------- the procedure

bool TFirmwareUpdate::sendsOnFirstSending(const TUpdateFile& f) {
  // Must agree with the branches of sendFile for resend = false. If the two drift apart,
  // packageProblem checks files that are not sent or lets through a package that sends nothing.
  if (f.TransferType == 0 || f.TransferType == 2) return true;
  return f.TransferType == 1 && f.RPCModel >= 0 && f.RPCModel <= 2;
}

// Gives the path that sendFile will use, so that the file checked is the very file sent; an
// unsuitable name gives an empty path.
QString TFirmwareUpdate::firstSendingPath(const TUpdateFile& f, const QString& rpcFolder) const {
  const bool stream = f.TransferType == 0 || f.TransferType == 2;
  return packageImagePath(stream ? folderOf(CurrentUpdateSWFile) : rpcFolder, f.filename);
}

// Returns the first problem found, or an empty text when the package can be sent. With the
// selection "101" and two listed files, file 3 is selected but has no entry, which is reported. An
// image that cannot be opened is not returned as a text; it leaves as FirmwareFileError.
QString TFirmwareUpdate::packageProblem(const TUpdatePackage& package, const QString& configFile,
                                        const QString& rpcFolder) {
  // Texts of the package are outside input: every message takes them in one multi-arg call.
  const int count = static_cast<int>(package.files.size());
  const QString listed = QString::number(count);
  // A selection character for a file the config does not list: the config was cut short.
  for (int k = count + 1; k <= static_cast<int>(package.selection.size()); ++k)
    if (package.selected(k))
      return QStringLiteral(
                 "No entry for file %1 in %2: the selection \"%3\" selects it, the "
                 "file lists %4 files")
          .arg(QString::number(k), configFile, package.selection, listed);
  const QString config = QFileInfo(configFile).fileName();
  bool anySelected = false, anySent = false;
  for (int k = 1; k <= count; ++k) {
    const TUpdateFile& f = package.files[static_cast<std::size_t>(k - 1)];
    if (!package.selected(k)) continue;
    anySelected = true;
    // A selected file of a type that is not sent is passed over unchecked; it matters only if no
    // other file is sent either.
    if (!sendsOnFirstSending(f)) continue;
    anySent = true;
    const QString file = QStringLiteral("File %1 (%2) ").arg(QString::number(k), f.filename);
    if (f.filesize == 0) return file + QStringLiteral("has a size of 0 bytes in %1").arg(config);
    // Reads no more than the announced size, the same bytes the upload takes. A longer file is
    // therefore judged by its first filesize bytes.
    const QByteArray bytes = readImage(firstSendingPath(f, rpcFolder), f.filesize);
    if (static_cast<std::uint32_t>(bytes.size()) < f.filesize)
      return file + QStringLiteral("does not match %1: size %2 bytes in %1, %3 bytes in the file")
                        .arg(config, QString::number(f.filesize), QString::number(bytes.size()));
    const std::uint32_t crc = Crc32(bytes);
    if (crc != f.crc)
      return file + QStringLiteral("does not match %1: CRC-32 %2 in %1, %3 in the file")
                        .arg(config, QString::number(f.crc), QString::number(crc));
  }
  // Nothing would be sent from here on; the three messages tell an empty config, an empty
  // selection and unsuitable transfer types apart, in that order.
  if (anySent) return {};
  if (count == 0) return QStringLiteral("No file to send: %1 lists no file").arg(configFile);
  if (!anySelected)
    return QStringLiteral(
               "No file to send: the selection \"%1\" selects none of the %2 files "
               "of %3")
        .arg(package.selection, listed, configFile);
  return QStringLiteral("No file to send: no file selected in %1 has a transfer type that sends it")
      .arg(configFile);
}

// Type 0 goes by stream both times and type 1 by RPC. Type 2 goes by stream at first and by RPC
// when sent again after a CRC error. Models 0, 1 and 2 choose the basic, display and erase upload.
// The result true also covers files for which nothing is sent.
bool TFirmwareUpdate::sendFile(const TUpdatePackage& package, int k, const QString& rpcFolder,
                               bool resend) {
  const TUpdateFile& f = package.files[static_cast<std::size_t>(k - 1)];
  const auto id = static_cast<std::uint32_t>(k);
  const QString rpcPath = packageImagePath(rpcFolder, f.filename);
  if (f.TransferType == 0 || (!resend && f.TransferType == 2)) {
    // A stream file of model 2 has its flash erased by RPC first, and only on the first sending;
    // when the erase fails, the stream is not started.
    if (!resend && f.RPCModel == 2 && !RpcPreErase()) return false;
    return StreamUpload(id, f.filesize, f.filename, f.crc);
  }
  if (f.TransferType == 1 || (resend && f.TransferType == 2)) {
    switch (f.RPCModel) {
      case 0:
        return RpcUploadBasic(id, f.filesize, rpcPath, f.crc);
      case 1:
        return RpcUploadDisplay(id, f.filesize, rpcPath, f.crc);
      case 2:
        // The erase upload belongs to the first sending; on a resend model 2 falls through to the
        // end and counts as handled.
        if (!resend) return RpcUploadErase(id, f.filesize, rpcPath, f.crc);
        break;
      default:
        break;
    }
  }
  return true;  // nothing is sent for this kind of file
}

bool TFirmwareUpdate::waitForDevice() {
  // Between two pings lie 101 waits of 500 ms, about 50 seconds. The bound is looked at only after
  // a failed ping, so the real wait can exceed restartBoundMs by a round, and a device that
  // answers late is still accepted.
  const qint64 start = timing_.nowMs();
  while (!tarvo_.ping(host_.device())) {
    if (timing_.nowMs() - start >= restartBoundMs) return false;
    for (int i = 0; i < 101; ++i) {
      wait(500);
      if (timing_.pumpEvents) timing_.pumpEvents();
    }
  }
  return true;
}

// Asks for the device's CRC result up to four times, five seconds before each. `read` tells
// whether a value came at all; without it the returned 0 means nothing, so callers must test it
// first.
int TFirmwareUpdate::readCrcResult(std::uint32_t setPktNum, bool& read) {
  int c = 0;
  read = false;
  for (int i = 0; i < 4; ++i) {
    wait(5000);
    // The address is derived from the packet number of the pls file: 100 gives 103, with object 0,
    // or 8 on a gateway. A Zunt8 has a fixed address and object.
    QString address = QString::number(setPktNum + 3), obj = QStringLiteral("0");
    if (tarvo_.isGateway())
      obj = QStringLiteral("8");
    else if (tarvo_.isZunt8())
      address = QStringLiteral("39"), obj = QStringLiteral("1");
    const QString answer = tarvo_.JsonToValue(
        tarvo_.SendQuery(host_.device(), QStringLiteral("setpointReadValue.json"),
                         TUTarvo::ValueToJson(address, QStringLiteral("1"), obj)));
    // The value is what stands before the last ';' of the answer.
    const int semicolon = answer.lastIndexOf(';');
    // A reply without a value is no result: it is never taken for "no CRC error".
    if (semicolon < 0) {
      log(QStringLiteral("CRC test resultat: ") + answer);
      continue;
    }
    const QString value = answer.left(semicolon);
    log(QStringLiteral("CRC test resultat: ") + value);
    bool ok = false;
    c = value.trimmed().toInt(&ok);
    if (!ok) c = 0;
    read = true;
    // A low byte of 0 reports no error and ends the reading. Other values are read again, and the
    // last value obtained counts.
    if ((c & 0xFF) == 0) break;
  }
  return c;
}

// The name carries the result, the time and the device, and fileNamePart keeps characters of the
// device id from acting as path separators. When the file cannot be created, the log is dropped
// silently and the update's result stands.
void TFirmwareUpdate::saveUpdateLog(bool result) {
  const QString folder = directorypath + QStringLiteral("log/userlog/");
  QDir().mkpath(folder);
  const QString name =
      (result ? QStringLiteral("FW-Update_OK_") : QStringLiteral("FW-Update_Error_")) +
      DateTimeDigits(QDateTime::currentDateTime()) + '_' + fileNamePart(host_.device()) +
      QStringLiteral(".log");
  QFile file(folder + name);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  const QStringList lines = host_.logLines ? host_.logLines() : QStringList();
  for (const QString& line : lines) file.write((line + QStringLiteral("\r\n")).toLatin1());
}

bool TFirmwareUpdate::UpdateSW(const QString& UpdateswFile) {
  running_ = true;
  // The destructor clears running_ on every way out, also when an exception other than
  // FirmwareFileError passes through.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{running_};
  bool writeLog = true;
  bool result = false;
  try {
    result = runUpdate(UpdateswFile, writeLog);
  } catch (const FirmwareFileError& e) {
    // A file that cannot be opened ends here with a message: no update log is saved and
    // OnUpdateDone is not called.
    ShowMessage(e.message);
    return false;
  }
  // writeLog is false only when the packet number could not be read; that exit also skips
  // OnUpdateDone.
  if (!writeLog) return result;
  saveUpdateLog(result);
  if (OnUpdateDone) OnUpdateDone(result);
  return result;
}

// The update's steps in order; the first that fails ends it.
bool TFirmwareUpdate::runUpdate(const QString& UpdateswFile, bool& writeLog) {
  // The device id is taken once for identification and the restart, while the transfers ask the
  // host again for each request.
  const QString device = host_.device();
  if (!identifyDevice(device)) return false;
  std::uint32_t setPktNum = 0;
  if (!readSetPktNum(setPktNum)) {
    writeLog = false;
    return false;
  }
  TUpdatePackage package;
  if (!loadPackage(UpdateswFile, package)) return false;
  if (!modelMatches(package)) return false;
  const QString rpcFolder = folderOf(UpdateswFile);
  if (!checkPackage(package, UpdateswFile, rpcFolder)) return false;
  // Up to this point the package steps have only read files; sending is the first one that changes
  // the device.
  if (!sendSelectedFiles(package, rpcFolder)) return false;
  bool missingVersion = false;
  if (!restartAndVerify(device, package, setPktNum, rpcFolder, missingVersion)) return false;
  log(QStringLiteral("Update done!"));
  // A missing version does not make the update fail; it is reported at the end, once, however many
  // files lack one.
  if (missingVersion)
    note(QStringLiteral(
        "Some target software versions were missing, please verify manually after update"));
  return true;
}

bool TFirmwareUpdate::identifyDevice(const QString& device) {
  // The log is cleared first, so the saved file holds this update alone.
  if (host_.clearLog) host_.clearLog();
  log(device);
  bool pinged = false;
  // Six pings at most, with the events handled before each so that the log line can appear while
  // the ping blocks.
  for (int i = 0; i < 6 && !pinged; ++i) {
    log(QStringLiteral("Ping.."));
    if (timing_.pumpEvents) timing_.pumpEvents();
    pinged = tarvo_.ping(device);
  }
  if (!pinged) {
    ShowMessage(tarvo_.errormessage);
    return false;
  }
  log(QStringLiteral("Ping Response: OK"));
  log(QStringLiteral("DeviceID: ") + device);
  log(QStringLiteral("Model: ") + tarvo_.model);
  log(QStringLiteral("Varenummer: ") + tarvo_.varenummer);
  log(QStringLiteral("HP SW version: ") + tarvo_.versionHP);
  log(QStringLiteral("NP SW version: ") + tarvo_.versionNP);
  log(QStringLiteral("BT SW version: ") + tarvo_.versionBT);
  return true;
}

bool TFirmwareUpdate::readSetPktNum(std::uint32_t& setPktNum) {
  bool ok = false;
  setPktNum =
      IniFile(plsfile)
          .readString(QStringLiteral("TarvoSection"), QStringLiteral("DF_HPM_SETPKTNUM"), "0")
          .trimmed()
          .toUInt(&ok);
  // The default "0" and text that is no number are both refused, since readCrcResult computes its
  // address from this value.
  return ok && setPktNum != 0;
}

bool TFirmwareUpdate::loadPackage(const QString& UpdateswFile, TUpdatePackage& package) {
  // UpdateswFile alone is not enough, because the stream transfer finds its images beside
  // CurrentUpdateSWFile.
  if (CurrentUpdateSWFile.isEmpty()) {
    ShowMessage(QStringLiteral("Unable to open file"));
    return false;
  }
  log(QStringLiteral("Config File: ") + UpdateswFile);
  if (!readUpdatePackage(UpdateswFile, package)) {
    ShowMessage(QStringLiteral("Unable to open file"));
    return false;
  }
  if (package.hasSelectionLine) log(QStringLiteral("Number of files: ") + package.selection);
  for (const TUpdateFile& f : package.files)
    log(QStringLiteral("Filename: %1, CRC32: %2, Filesize: %3")
            .arg(f.filename)
            .arg(f.crc)
            .arg(f.filesize));
  return true;
}

// The first file's name starts with the device's model, or has it after one leading character.
bool TFirmwareUpdate::modelMatches(const TUpdatePackage& package) {
  // A package without files passes here, so that checkPackage can report it with its own message.
  if (package.files.empty()) return true;
  const QString& first = package.files.front().filename;
  const QString& model = tarvo_.model;
  // Model "AB" accepts "AB12.bin" and "xAB12.bin" but not "xxAB12.bin". Only the first file is
  // compared, whether it is selected or not.
  if (first.startsWith(model) || first.mid(1).startsWith(model)) return true;
  ShowMessage(QStringLiteral("Firmware filename and controller model are not equal Firmware "
                             "download will abort") +
              "\n\r" + QStringLiteral("Model : ") + model + QStringLiteral(" Filename : ") + first);
  return false;
}

// Every file is checked against the package before the device is asked for anything: a package
// that would send nothing, or a file whose size or CRC-32 is not the announced one, can only
// fail, and would fail after minutes of retries and restarts.
bool TFirmwareUpdate::checkPackage(const TUpdatePackage& package, const QString& UpdateswFile,
                                   const QString& rpcFolder) {
  const QString problem = packageProblem(package, UpdateswFile, rpcFolder);
  if (problem.isEmpty()) return true;
  log(problem);
  // The problem is in the log in either mode; the message is left out in continuous mode, which
  // must not wait for a user.
  if (!continuousMode) ShowMessage(problem);
  return false;
}

// The selected files in order; the first that fails stops the sending, and the device is not
// restarted in update mode.
bool TFirmwareUpdate::sendSelectedFiles(const TUpdatePackage& package, const QString& rpcFolder) {
  const int count = static_cast<int>(package.files.size());
  for (int k = 1; k <= count; ++k) {
    if (!package.selected(k)) continue;
    // True also stands for a file whose type sends nothing, so such a file does not stop the ones
    // after it.
    if (sendFile(package, k, rpcFolder, false)) continue;
    log(QStringLiteral("File %1 (%2) was not sent; the device is not restarted in update mode")
            .arg(k)
            .arg(package.files[static_cast<std::size_t>(k - 1)].filename));
    return false;
  }
  return true;
}

// Each pass restarts the device in update mode, waits for it, reads the CRC result and sends the
// faulty files again. Files sent again are judged by the next pass, after another restart. It
// succeeds at the first pass without a marked file and gives up after five, or when the device
// stays away or yields no result.
bool TFirmwareUpdate::restartAndVerify(const QString& device, const TUpdatePackage& package,
                                       std::uint32_t setPktNum, const QString& rpcFolder,
                                       bool& missingVersion) {
  const int count = static_cast<int>(package.files.size());
  const int mask = FlagStringToInt(package.selection);
  for (int pass = 0; pass < 5; ++pass) {
    log(QStringLiteral("Everything OK"));
    log(QStringLiteral("Restarting Device in Update mode"));
    wait(10000);
    // The selection mask goes into the bits above the low 16, and the command number 42 stays
    // below: a mask of 3 gives 3 * 65536 + 42 = 196650.
    tarvo_.SendQuery(device, QStringLiteral("admincmd.json"), TUTarvo::GetCMD(mask * 65536 + 42));
    log(QStringLiteral("Update mode started, please wait..."));
    if (!waitForDevice()) {
      log(QStringLiteral("Device did not come back after restart"));
      return false;
    }
    bool read = false;
    const int c = readCrcResult(setPktNum, read);
    // No reading is treated as a failure, so that a silent device does not pass as one without
    // errors.
    if (!read) {
      log(QStringLiteral("CRC test result could not be read"));
      return false;
    }
    bool crcOk = true;
    for (int k = 1; k <= count; ++k) {
      // Files selected with '2' are sent but neither their version nor their CRC bit is looked at.
      if (!package.verified(k)) continue;
      // With a result of 5, bits 0 and 2 are set, so files 1 and 3 are sent again and file 2 is
      // not.
      checkVersion(package, k, missingVersion);
      // Bit k-1 of the result marks a CRC error in file k; such a file is sent again.
      if ((c & 0xFF) != 0 && (c >> (k - 1)) & 1) {
        log(QStringLiteral("CRC error in file %1 retrying").arg(k));
        crcOk = false;
        // resend = true switches files of type 2 from the stream to RPC.
        sendFile(package, k, rpcFolder, true);
      }
    }
    if (crcOk) return true;
  }
  log(QStringLiteral("Update failed: the device still reports a CRC error after 5 passes"));
  return false;
}

// Compares the expected version with the one tarvo_ holds and only notes a difference; it has no
// influence on the result of the update. Version 0 means that none was given, so there is nothing
// to compare.
void TFirmwareUpdate::checkVersion(const TUpdatePackage& package, int k, bool& missingVersion) {
  const TUpdateFile& f = package.files[static_cast<std::size_t>(k - 1)];
  if (f.swversion == 0) {
    missingVersion = true;
    return;
  }
  bool mismatch = false;
  if (tarvo_.isGateway()) {
    // On a gateway only file 1 has a version to compare; the others count as matching.
    mismatch = k == 1 && versionNumber(tarvo_.GatewayVersion) != f.swversion;
  } else if (f.fileId == QLatin1String("VersionFName1")) {
    mismatch = versionNumber(tarvo_.versionHP) != f.swversion;
  } else if (f.fileId == QLatin1String("VersionFName2")) {
    mismatch = versionNumber(tarvo_.versionNP) != f.swversion;
  } else if (f.fileId == QLatin1String("VersionFName3")) {
    mismatch = versionNumber(tarvo_.versionBT) != f.swversion;
  } else {
    // An unknown file id names no device version, so it is noted as not verified and also counted
    // as missing.
    mismatch = true;
    missingVersion = true;
  }
  if (mismatch)
    note(QStringLiteral("Automatick Software verification failed, please verify manually"));
}

}  // namespace brannic
