// The transfer methods and the update procedure against a scripted logger behind the fake
// library: what goes to the device, in which order, and what the procedure concludes.
#include "core/firmware_update.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "recorder.h"
#include "scripted_logger.h"

namespace brannic {
namespace {

using test::ScriptedLogger;

// Builds test bytes that depend only on size and seed: image(3, 8) is 8, 15, 22. As 7 is odd, the
// pattern runs through 256 different values and then repeats, so full 256-byte blocks cut from one
// image are equal to each other.
QByteArray image(int size, int seed) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return bytes;
}

// Fixture that wires a real TUTarvo and TFirmwareUpdate to a scripted logger, with a temporary
// folder for the profile, the package and the logs. GoogleTest builds a new one per test, but
// tests that loop over cases share it between turns and have to clear requests, messages and logs
// themselves. Its members are public because lambdas in the case tables reach them through a
// FirmwareUpdateTest reference.
class FirmwareUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    folder_ = dir_.path() + "/pkg";
    // The temporary folder exists already, but its subfolder does not, and QFile creates no
    // missing directories, so write() would fail without this.
    QDir().mkpath(folder_);
    tarvo_ = std::make_unique<TUTarvo>(logger_.functions);
    // Both objects take their timing from the fake library. Waits such as the 151.5 s of the
    // restart test are therefore counted by the fake and not by the wall clock.
    tarvo_->setTiming(logger_.lib.timing());
    FirmwareHost host;
    // The lambda reads device_ at each call, so a test may change the member after SetUp and still
    // see its value in the log name.
    host.device = [this] { return device_; };
    host.streamDelay = [] { return 0; };
    host.log = [this](const QString& line) { memo_ << line; };
    host.clearLog = [this] { memo_.clear(); };
    host.logLines = [this] { return memo_; };
    update_ = std::make_unique<TFirmwareUpdate>(*tarvo_, host);
    update_->setTiming(logger_.lib.timing());
    update_->plsfile = dir_.path() + "/demo.pls";
    // The trailing slash belongs to the value. The log helpers below look for the results in
    // log/userlog under this folder.
    update_->directorypath = dir_.path() + "/";
    // A non-zero packet number lets the procedure run; EarlyEnds writes 0 here and expects the
    // update to end without a box or a log.
    writeProfile(200);
  }

  // Replaces the whole profile, so a later call overrides the one made by SetUp. The ASSERT inside
  // returns from this helper only, which is also why the helper has to return void.
  void writeProfile(int setPktNum) {
    QFile f(dir_.path() + "/demo.pls");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("[TarvoSection]\r\nDF_HPM_SETPKTNUM=%1\r\n").arg(setPktNum).toLatin1());
  }

  // One file of a package. Tests fill it by position in braces, so the order of the fields is part
  // of its use: a new field belongs at the end, with a default.
  struct File {
    QString name;
    QByteArray bytes;
    // "0" stands for no known target version: when such a file is verified, the procedure notes
    // that versions were missing.
    QString version = "0";
    QString fileId = "VersionFName1";
    // Together these choose the way of sending. Transfer 0 streams, 2 with model 2 erases first
    // and then streams, and 1 sends RPC blocks by the variant given in model.
    int transfer = 0, model = 0;
    // 64-bit, so that the marker -1 and a full unsigned 32-bit CRC both fit.
    qint64 announcedCrc = -1, announcedSize = -1;  // -1: those of the bytes
  };
  // Writes config.zqk (sizes and CRCs from the bytes), pc_cfg.zqk and the images.
  QString writePackage(const QString& selection, const std::vector<File>& files) {
    // The selection holds one character per file, with the last character for file 1. In "12" file
    // 1 has '2', sent only, and file 2 has '1', sent and verified.
    QByteArray config = "Number of files: " + selection.toLatin1() + "\r\n";
    QByteArray pcCfg;
    // Files are numbered from 1 in the order of the vector; the same number is later the fileid of
    // prepareUpdate.json, and file k owns bit k - 1 in the CRC value.
    int k = 1;
    for (const File& f : files) {
      // The test is >= 0 and not > 0, so an announced 0 is really written as 0 and can be used to
      // test its refusal.
      const qint64 crc = f.announcedCrc >= 0 ? f.announcedCrc : Crc32(f.bytes);
      const qint64 size = f.announcedSize >= 0 ? f.announcedSize : f.bytes.size();
      config += "Filename: " + f.name.toLatin1() + "\r\nCRC32: " + QByteArray::number(crc) +
                "\r\nFilesize: " + QByteArray::number(size) + "\r\n";
      // For a first file with version 12, transfer 1 and model 2 this gives "VersionFName1:1:12"
      // and "File_Transfer:1:1:2".
      pcCfg += f.fileId.toLatin1() + ':' + QByteArray::number(k) + ':' + f.version.toLatin1() +
               "\r\nFile_Transfer:" + QByteArray::number(k) + ':' + QByteArray::number(f.transfer) +
               ':' + QByteArray::number(f.model) + "\r\n";
      // Images of an earlier package with other names stay in the folder; only files of the same
      // name are replaced.
      write(f.name, f.bytes);
      ++k;
    }
    write("config.zqk", config);
    write("pc_cfg.zqk", pcCfg);
    // The path is handed over twice, through this member and as the return value for UpdateSW.
    // Both matter: with the member cleared, UpdateSW(package) ends with "Unable to open file".
    update_->CurrentUpdateSWFile = folder_ + "/config.zqk";
    return update_->CurrentUpdateSWFile;
  }
  // Writes into the package folder, replacing a file of that name. A failed ASSERT ends only this
  // helper, and the calling test goes on.
  void write(const QString& name, const QByteArray& bytes) {
    QFile f(folder_ + '/' + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  // Requests other than the identity ping: what reached the device beyond asking who it is.
  std::vector<std::string> beyondPing() const {
    std::vector<std::string> names;
    for (const auto& r : logger_.requests)
      if (r.name != "ping.json") names.push_back(r.name);
    return names;
  }
  // Restarts in update mode: "admincmd.json" with a file mask above command 42.
  std::size_t updateModeRestarts() const {
    // The file mask sits above the low 16 bits: files 1 and 2 give 3 * 65536 + 42 = 196650. A
    // plain restart is just 42 and is not counted, which matters because failed stream attempts
    // send that one too.
    std::size_t n = 0;
    for (const auto& r : logger_.named("admincmd.json"))
      n += ScriptedLogger::number(r.body["cmd"]) > 0xFFFF;
    return n;
  }
  // A log that cannot be opened reads as empty text, so a check for contained text fails while a
  // check for absent text passes. Callers therefore assert the number of logs first.
  QByteArray logText(const QString& name) const {
    QFile f(dir_.path() + "/log/userlog/" + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // A folder that does not exist gives an empty list, so tests may remove the log folder as a
  // whole between cases.
  QStringList logs() const {
    return QDir(dir_.path() + "/log/userlog").entryList(QDir::Files, QDir::Name);
  }
  // An update of `package` refused before anything beyond the ping reached the device: one box
  // starting with `message`, one error log.
  void expectRefusedBeforeSending(const QString& package, const QString& message) {
    // The caller must start with no requests, no messages and no logs, as the counts below cover
    // whatever has gathered so far. The ASSERTs guard the [0] accesses but leave only this helper,
    // so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    EXPECT_FALSE(update_->UpdateSW(package));
    EXPECT_TRUE(beyondPing().empty());
    ASSERT_EQ(messages_.texts().size(), 1);
    EXPECT_TRUE(messages_.texts()[0].startsWith(message)) << messages_.texts()[0].toStdString();
    ASSERT_EQ(logs().size(), 1);
    EXPECT_TRUE(logs()[0].startsWith("FW-Update_Error_"));
  }
  // Counts how often the sending of one file was begun, for stream and RPC transfers alike: one
  // for a file sent once, one more for each resend.
  int prepares(std::uint32_t fileid) const {
    int n = 0;
    for (const auto& r : logger_.named("prepareUpdate.json"))
      n += ScriptedLogger::number(r.body["fileid"]) == fileid;
    return n;
  }

  QTemporaryDir dir_;
  QString folder_;
  QString device_ = "012345678901";
  QStringList memo_;
  // Declared before tarvo_ and update_, because members are destroyed in reverse order and the
  // fake has to outlive the objects that call it.
  ScriptedLogger logger_;
  test::MessageRecorder messages_;
  std::unique_ptr<TUTarvo> tarvo_;
  // Declared last and so destroyed first, while the TUTarvo it was built on still exists.
  std::unique_ptr<TFirmwareUpdate> update_;
};

// ---------------------------------------------------------------- RPC blocks

TEST_F(FirmwareUpdateTest, RpcBlocksOfAFileCutIntoChunksAndARest) {
  // A chunk is 4096 bytes in 16 blocks of 256, and the rest follows in blocks of up to 256. 8192
  // bytes give 32 blocks plus an empty rest block, 33 in all; 8200 give 32 plus one of 8. 4608
  // give 16 plus 2 full blocks, with no empty one after them.
  const struct {
    int size;
    std::size_t blocks;
    int lastBlock;
  } cases[] = {{8192, 33, 0}, {8200, 33, 8}, {4096 + 512, 18, 256}, {100, 1, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // blocks() and named() look at the recorded requests, so without this a case would also count
    // those of the case before.
    logger_.requests.clear();
    const QByteArray bytes = image(c.size, c.size);
    write("f.bin", bytes);
    ASSERT_TRUE(update_->RpcUploadBasic(1, c.size, folder_ + "/f.bin", 5));
    const auto blocks = logger_.blocks();
    ASSERT_EQ(blocks.size(), c.blocks);
    EXPECT_EQ(blocks.back().size(), c.lastBlock);
    // Joining the blocks shows that nothing is lost or doubled where the chunks end and the rest
    // begins.
    QByteArray joined;
    for (const QByteArray& b : blocks) joined += b;
    EXPECT_EQ(joined, bytes);
    // Model 0: control state 1 first, data blocks in state 2.
    EXPECT_EQ(
        ScriptedLogger::number(logger_.named("FlashWriteNostream.json")[0].body["nostreamstate"]),
        1u);
    for (const auto& r : logger_.named("FlashWriteNostreamV2.json"))
      EXPECT_EQ(ScriptedLogger::number(r.body["nostreamstate"]), 2u);
  }
}

// The answer to a block carries the packet number in its upper 16 bits and the status in its lower
// ones. A good status alone is not enough: the number has to match as well, or the same block goes
// out again under its old number.
TEST_F(FirmwareUpdateTest, ABlockWithAnotherPacketNumberIsSentAgainWithTheSameNumber) {
  write("f.bin", image(600, 1));
  logger_.blockFault = [](int index, std::uint32_t packet) -> std::optional<std::uint32_t> {
    // The second request carries packet 2 and is answered with 7 << 16, so only the number is
    // wrong. The index counts requests, not packets, so the repeat has index 2 and is answered
    // normally.
    if (index == 1) return (packet + 5) << 16;  // status 0, wrong packet number
    return std::nullopt;
  };
  ASSERT_TRUE(update_->RpcUploadDisplay(1, 600, folder_ + "/f.bin", 5));
  const auto blocks = logger_.named("FlashWriteNostreamV2.json");
  // 600 bytes are blocks of 256, 256 and 88; with the one repeat that makes four requests.
  ASSERT_EQ(blocks.size(), 4u);
  std::vector<std::uint32_t> packets;
  for (const auto& r : blocks) packets.push_back(ScriptedLogger::number(r.body["blocknumber"]));
  EXPECT_EQ(packets, (std::vector<std::uint32_t>{1, 2, 2, 3}));
  EXPECT_EQ(ScriptedLogger::payload(blocks[1].body), ScriptedLogger::payload(blocks[2].body));
  // The counter already stands on the next packet: 3 was the last one accepted, and the repeat
  // used up no number.
  EXPECT_EQ(update_->RPCPacketNumber, 4);
  EXPECT_TRUE(memo_.filter("ERROR-> ").size() == 1);
}

// A block is repeated within its chunk until the eleventh error, and then the chunk fails. Model 0
// starts the chunk again from its first block, while model 1 gives up the transfer.
TEST_F(FirmwareUpdateTest, ElevenBlockErrorsStopAChunkRetriedWholeOnlyInModelZero) {
  write("f.bin", image(4096, 3));
  for (int model : {0, 1}) {
    SCOPED_TRACE(model);
    logger_.requests.clear();
    // The index passed to blockFault comes from this counter, which clearing the requests does not
    // reset. Without this line the second model would start beyond the failing range 3 to 13.
    logger_.blockRequests = 0;
    // Block 3 of the first chunk fails eleven times; then everything is answered.
    logger_.blockFault = [](int index, std::uint32_t) -> std::optional<std::uint32_t> {
      if (index >= 3 && index < 14) return 2;
      return std::nullopt;
    };
    const bool ok = model == 0 ? update_->RpcUploadBasic(1, 4096, folder_ + "/f.bin", 5)
                               : update_->RpcUploadDisplay(1, 4096, folder_ + "/f.bin", 5);
    const auto blocks = logger_.blocks();
    if (model == 0) {
      // 3 good + 11 failed, then the whole chunk (16) and the empty rest block.
      EXPECT_TRUE(ok);
      ASSERT_EQ(blocks.size(), 3u + 11u + 16u + 1u);
      // Requests 0 to 13 belong to the failed attempt, so 14 is the first block of the repeated
      // chunk.
      EXPECT_EQ(blocks[14], image(4096, 3).left(256));
    } else {
      // The chunk stops; no rest, the upload is aborted with state 13.
      EXPECT_FALSE(ok);
      EXPECT_EQ(blocks.size(), 14u);
      const auto controls = logger_.named("FlashWriteNostream.json");
      EXPECT_EQ(ScriptedLogger::number(controls.back().body["nostreamstate"]), 13u);
    }
  }
}

// Status 1 is final for a chunk, unlike the status 2 above, which is worth repeats. SendRpcBlocks
// hands the 1 back to its caller after a single request.
TEST_F(FirmwareUpdateTest, AStatusOneStopsTheChunkAtOnce) {
  write("f.bin", image(4096, 3));
  logger_.blockFault = [](int index, std::uint32_t) -> std::optional<std::uint32_t> {
    // The optional is spelled out because a plain 1 and std::nullopt have no common type for the
    // conditional.
    return index == 0 ? std::optional<std::uint32_t>(1) : std::nullopt;
  };
  EXPECT_EQ(update_->SendRpcBlocks(0, 16, RpcState::kBlock, image(4096, 3)), 1);
  EXPECT_EQ(logger_.blocks().size(), 1u);
}

// Model 1 opens with control state 15. Status 6 to it ends the upload on the spot: the one control
// request stays the last, without even the abort in state 13.
TEST_F(FirmwareUpdateTest, AResetAnsweredSixEndsModelOneWithoutFurtherRequests) {
  write("f.bin", image(4096, 3));
  // The statuses are queued per control state and used up in order; here the first request in
  // state 15 gets 6.
  logger_.controlStatuses[15] = {6};
  EXPECT_FALSE(update_->RpcUploadDisplay(1, 4096, folder_ + "/f.bin", 5));
  ASSERT_FALSE(logger_.requests.empty());
  EXPECT_EQ(logger_.requests.back().name, "FlashWriteNostream.json");
  EXPECT_EQ(logger_.named("FlashWriteNostream.json").size(), 1u);
  EXPECT_TRUE(logger_.blocks().empty());
}

// Statuses 3 and 7 make model 1 ask again in the same state until 0 comes. The lists below hold
// one, two and two such answers, so states 16, 6 and 14 appear two, three and three times.
TEST_F(FirmwareUpdateTest, ModelOneHandshakeAndChunkNumbers) {
  write("f.bin", image(4096 * 2 + 10, 4));
  logger_.controlStatuses[16] = {3, 0};
  logger_.controlStatuses[6] = {3, 3, 0};
  logger_.controlStatuses[14] = {7, 7, 0};
  ASSERT_TRUE(update_->RpcUploadDisplay(1, 4096 * 2 + 10, folder_ + "/f.bin", 5));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> controls;
  for (const auto& r : logger_.named("FlashWriteNostream.json"))
    controls.emplace_back(ScriptedLogger::number(r.body["nostreamstate"]),
                          ScriptedLogger::number(r.body["blocknumber"]));
  // Pairs of state and block number. The closing state 11 carries the number of full chunks, 2 for
  // 8202 bytes; the rest of 10 bytes is not counted.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {15, 0}, {16, 0}, {16, 0}, {5, 0},  {6, 0},  {6, 0},
      {6, 0},  {7, 0},  {14, 0}, {14, 0}, {14, 0}, {11, 2}};
  EXPECT_EQ(controls, expected);
  // Two chunks of 16 blocks and one rest block of 10 bytes.
  EXPECT_EQ(logger_.blocks().size(), 33u);
}

// Model 1: a rest the device refuses aborts the display's program (state 13 with the number of
// chunks sent) instead of handing it over, yet the transfer counts as sent, as no chunk failed.
TEST_F(FirmwareUpdateTest, ModelOneRestRefusedAbortsTheDisplayButNotTheTransfer) {
  // 4106 bytes are one chunk, with request indices 0 to 15, and a rest of 10 bytes with index 16.
  write("f.bin", image(4096 + 10, 4));
  logger_.blockFault = [](int index, std::uint32_t) -> std::optional<std::uint32_t> {
    return index == 16 ? std::optional<std::uint32_t>(1) : std::nullopt;  // the rest block
  };
  EXPECT_TRUE(update_->RpcUploadDisplay(1, 4096 + 10, folder_ + "/f.bin", 5));
  EXPECT_EQ(logger_.blocks().size(), 17u);
  const auto controls = logger_.named("FlashWriteNostream.json");
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(ScriptedLogger::number(controls.back().body["nostreamstate"]), 13u);
  EXPECT_EQ(ScriptedLogger::number(controls.back().body["blocknumber"]), 1u);
  for (const auto& r : controls) EXPECT_NE(ScriptedLogger::number(r.body["nostreamstate"]), 11u);
}

// The wait for a device that keeps answering 3 is limited by a number of asks, not by time.
TEST_F(FirmwareUpdateTest, ADeviceThatNeverSettlesEndsTheWaitAtTheBound) {
  update_->statusPollLimit = 20;
  // The queue is longer than the limit of 20, so the wait can end only through the limit and not
  // because the scripted answers run out.
  logger_.controlStatuses[7] = std::deque<int>(100, 3);
  EXPECT_FALSE(update_->RpcPreErase());
  const auto controls = logger_.named("FlashWriteNostream.json");
  ASSERT_EQ(controls.size(), 22u);  // 20 asks, then 12 and 13
  EXPECT_EQ(ScriptedLogger::number(controls[20].body["nostreamstate"]), 12u);
  EXPECT_EQ(ScriptedLogger::number(controls[21].body["nostreamstate"]), 13u);
}

// Model 2 does not depend on state 14 settling: six answers of 7 there leave the upload a success.
// A 6 in state 5, however, ends it before the first block.
TEST_F(FirmwareUpdateTest, ModelTwoEndsOnSixAndRunsThroughSevens) {
  write("f.bin", image(300, 4));
  logger_.controlStatuses[14] = {7, 7, 7, 7, 7, 7};
  EXPECT_TRUE(update_->RpcUploadErase(1, 300, folder_ + "/f.bin", 5));
  // 300 bytes are a block of 256 and one of 44.
  EXPECT_EQ(logger_.blocks().size(), 2u);
  logger_.requests.clear();
  logger_.controlStatuses[5] = {6};
  EXPECT_FALSE(update_->RpcUploadErase(1, 300, folder_ + "/f.bin", 5));
  EXPECT_TRUE(logger_.blocks().empty());
}

// ---------------------------------------------------------------- stream upload

TEST_F(FirmwareUpdateTest, StreamUploadGivesUpAfterFiveAttempts) {
  writePackage("1", {{"417.bin", image(1000, 1)}});
  // Five attempts with five asks each need 25 answers, so 100 zeros cannot run out before the
  // upload gives up.
  logger_.statuses["prepareUpdate.json"] = std::deque<int>(100, 0);
  tarvo_->errormessage = "no flash address";
  EXPECT_FALSE(update_->StreamUpload(1, 1000, "417.bin", 7));
  EXPECT_EQ(logger_.named("prepareUpdate.json").size(), 25u);
  EXPECT_EQ(messages_.texts(), QStringList(5, "no flash address"));
  const auto restarts = logger_.named("admincmd.json");
  ASSERT_EQ(restarts.size(), 5u);
  // After each failed attempt the device gets a plain restart, 42 without a file mask, so it does
  // not enter update mode.
  for (const auto& r : restarts) EXPECT_EQ(ScriptedLogger::number(r.body["cmd"]), 42u);
  EXPECT_EQ(logger_.streamsOpened, 0);
}

TEST_F(FirmwareUpdateTest, AStreamClosedMidFileIsNoSuccess) {
  writePackage("1", {{"417.bin", image(2000, 1)}});
  // Two writes are accepted and the third finds the stream closed. The 1024 bytes that arrive show
  // that one write carries 512.
  logger_.lib.write.statuses = {0, 0, TARVO_STREAM_CLOSED};
  logger_.lib.write.fallback = TARVO_STREAM_CLOSED;
  logger_.lib.streamOpen.statuses = {0};
  // The fallback answers once the queue is used up, so only the first attempt gets a stream.
  // Otherwise later attempts would add to streamBytes and blur the count.
  logger_.lib.streamOpen.fallback = 1;  // later attempts cannot open
  EXPECT_FALSE(update_->StreamUpload(1, 2000, "417.bin", 7));
  EXPECT_FALSE(memo_.contains("Write Success"));
  EXPECT_EQ(logger_.streamBytes.size(), 1024);
}

TEST_F(FirmwareUpdateTest, StreamUploadDeliversTheImage) {
  const QByteArray bytes = image(5000, 9);
  writePackage("1", {{"417.bin", bytes}});
  // The first flashWrite is answered 3 and has to be repeated, so two requests are recorded and
  // the second is the accepted one.
  logger_.statuses["flashWrite.json"] = {3, 0};
  ASSERT_TRUE(update_->StreamUpload(1, 5000, "417.bin", Crc32(bytes)));
  EXPECT_EQ(logger_.streamBytes, bytes);
  const auto prepare = logger_.named("prepareUpdate.json");
  ASSERT_EQ(prepare.size(), 1u);
  EXPECT_EQ(ScriptedLogger::number(prepare[0].body["crc32"]), Crc32(bytes));
  const auto writes = logger_.named("flashWrite.json");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(ScriptedLogger::number(writes[1].body["address"]), 0x10000u);
  EXPECT_EQ(ScriptedLogger::number(writes[1].body["length"]), 5000u);
  EXPECT_TRUE(memo_.contains("Stream Closed"));
}

// One byte too few is noticed before the stream is opened, so the device never gets part of an
// image.
TEST_F(FirmwareUpdateTest, AShortImageIsNotSent) {
  writePackage("1", {{"417.bin", image(100, 1)}});
  EXPECT_FALSE(update_->StreamWriteFile(1, folder_ + "/417.bin", 101));
  EXPECT_EQ(logger_.streamsOpened, 0);
}

// ---------------------------------------------------------------- the procedure

TEST_F(FirmwareUpdateTest, SelectionTwelveSendsBothAndVerifiesOnlyTheFirstCharacter) {
  // "12": file 1 (last character '2') sent only, file 2 ('1') sent and verified.
  const QString package = writePackage("12", {{"417_hp.bin", image(300, 1), "99"},
                                              {"417_np.bin", image(200, 2), "3", "VersionFName2"}});
  // A pass reads the CRC value up to four times while it shows an error. The four 3s fill the
  // first pass and set the bits of files 1 and 2; the 0 ends the second pass after file 2 has been
  // sent again.
  logger_.crcValues = {"3", "3", "3", "3", "0"};
  EXPECT_TRUE(update_->UpdateSW(package));
  EXPECT_EQ(prepares(1), 1);  // never resent despite its CRC bit
  EXPECT_EQ(prepares(2), 2);
  EXPECT_TRUE(memo_.contains("CRC error in file 2 retrying"));
  EXPECT_FALSE(memo_.contains("CRC error in file 1 retrying"));
  EXPECT_TRUE(messages_.texts().isEmpty());  // file 1's version is never compared
  // The restart command carries the mask of both files.
  EXPECT_EQ(ScriptedLogger::number(logger_.named("admincmd.json")[0].body["cmd"]), 3u * 65536 + 42);
}

// The model number 417 is accepted at the first or second position of the file name. One character
// further and the package is refused before any restart. Selection "2" keeps CRC polling and
// version checks out of the picture.
TEST_F(FirmwareUpdateTest, ModelPositionInTheFirstFileName) {
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {{"417_hp.bin", true}, {"x417_hp.bin", true}, {"xx417_hp.bin", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.requests.clear();
    messages_.shown.clear();
    const QString package = writePackage("2", {{c.name, image(100, 1)}});
    EXPECT_EQ(update_->UpdateSW(package), c.accepted);
    EXPECT_EQ(prepares(1), c.accepted ? 1 : 0);
    if (!c.accepted) {
      ASSERT_EQ(messages_.texts().size(), 1);
      EXPECT_EQ(messages_.texts()[0],
                QString("Firmware filename and controller model are not equal Firmware download "
                        "will abort\n\rModel : 417 Filename : ") +
                    c.name);
      EXPECT_TRUE(logger_.named("admincmd.json").empty());
    }
  }
}

// Covers the loop of restart, CRC polling and resending. One pass is a restart and at most four
// reads; a value without a bit for a verified file ends the polling at once, and after five passes
// the update fails.
TEST_F(FirmwareUpdateTest, CrcResults) {
  // Value 2 has only bit 1 set, so only file 2 is sent again. Over five passes that gives 20 reads
  // and 5 restarts, yet 5 resends on top of the first sending, as the last pass also resends but
  // no restart follows. An unreadable value ends the update after one pass without a resend.
  const struct {
    const char* label;
    std::deque<std::string> crc;
    bool result;
    std::size_t reads, restarts;
    int resends;
  } cases[] = {
      {"256 ends the polling", {"256"}, true, 1, 1, 0},
      {"2 then 0", {"2", "2", "2", "2", "0"}, true, 5, 2, 1},
      {"2 for five passes", std::deque<std::string>(20, "2"), false, 20, 5, 5},
      {"unreadable", std::deque<std::string>(4, "error"), false, 4, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logger_.requests.clear();
    memo_.clear();
    // Each turn expects exactly one log, so those of the turn before have to go.
    QDir(dir_.path() + "/log/userlog").removeRecursively();
    // Versions 12 and 3 are the ones the scripted logger reports for these two files by default,
    // so no version note disturbs the check for empty messages.
    const QString package = writePackage(
        "11",
        {{"417_hp.bin", image(300, 1), "12"}, {"417_np.bin", image(200, 2), "3", "VersionFName2"}});
    logger_.crcValues = c.crc;
    EXPECT_EQ(update_->UpdateSW(package), c.result);
    EXPECT_EQ(logger_.named("setpointReadValue.json").size(), c.reads);
    EXPECT_EQ(logger_.named("admincmd.json").size(), c.restarts);
    EXPECT_EQ(prepares(2), 1 + c.resends);
    EXPECT_EQ(prepares(1), 1);
    const auto read = logger_.named("setpointReadValue.json")[0].body;
    EXPECT_EQ(read["address"].asString(), "203");
    EXPECT_EQ(read["obj"].asString(), "0");
    const QStringList files = logs();
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0].startsWith(c.result ? "FW-Update_OK_" : "FW-Update_Error_"));
    EXPECT_TRUE(files[0].endsWith("_012345678901.log"));
    EXPECT_TRUE(messages_.texts().isEmpty()) << messages_.texts().join('|').toStdString();
  }
}

TEST_F(FirmwareUpdateTest, TheUpdateLogHoldsTheMemo) {
  const QString package = writePackage("1", {{"417_hp.bin", image(300, 1), "12"}});
  ASSERT_TRUE(update_->UpdateSW(package));
  // value(0) gives an empty string when there is no log; the path then names the folder, the open
  // fails, and the ASSERT reports it.
  QFile f(dir_.path() + "/log/userlog/" + logs().value(0));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  EXPECT_TRUE(text.startsWith("012345678901\r\nPing..\r\nPing Response: OK\r\n"));
  EXPECT_TRUE(text.contains("Filename: 417_hp.bin, CRC32: "));
  EXPECT_TRUE(text.endsWith("Update done!\r\n"));
}

// Ends before anything is sent. A log and the OnUpdateDone call go together here: the two cases
// without a log do not call it either.
TEST_F(FirmwareUpdateTest, EarlyEnds) {
  const struct {
    const char* label;
    std::function<void(FirmwareUpdateTest&)> arrange;
    const char* message;
    bool log;
  } cases[] = {
      {"no ping answer", [](FirmwareUpdateTest& t) { t.logger_.pingFailures = 6; },
       "device not reachable", true},
      {"no update block", [](FirmwareUpdateTest& t) { t.writeProfile(0); }, nullptr, false},
      {"no package chosen", [](FirmwareUpdateTest& t) { t.update_->CurrentUpdateSWFile.clear(); },
       "Unable to open file", true},
      {"missing image", [](FirmwareUpdateTest& t) { QFile::remove(t.folder_ + "/417_hp.bin"); },
       "Cannot open file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QDir(dir_.path() + "/log/userlog").removeRecursively();
    messages_.shown.clear();
    logger_.requests.clear();
    const QString package = writePackage("1", {{"417_hp.bin", image(300, 1), "12"}});
    writeProfile(200);
    // This has to come after writePackage and writeProfile, which would otherwise restore the
    // file, the path or the profile that the case has just spoiled.
    c.arrange(*this);
    int done = 0;
    update_->OnUpdateDone = [&](bool) { ++done; };
    EXPECT_FALSE(update_->UpdateSW(package));
    // A null message in the table means that no box may appear.
    if (c.message) {
      ASSERT_EQ(messages_.texts().size(), 1);
      EXPECT_TRUE(messages_.texts()[0].startsWith(c.message)) << messages_.texts()[0].toStdString();
    } else {
      EXPECT_TRUE(messages_.texts().isEmpty());
    }
    EXPECT_EQ(logs().size(), c.log ? 1 : 0);
    if (c.log) {
      EXPECT_TRUE(logs()[0].startsWith("FW-Update_Error_"));
    }
    EXPECT_EQ(done, c.log ? 1 : 0);
    EXPECT_TRUE(logger_.named("admincmd.json").empty());
  }
}

// A version problem never turns the result to false in these cases; it only leaves a note. An
// unknown name with a version gives both notes, in this order, and a file that is sent only is not
// compared at all.
TEST_F(FirmwareUpdateTest, VersionChecks) {
  const struct {
    const char* label;
    QString selection, version, fileId;
    QStringList messages;
  } cases[] = {
      {"match", "1", "12", "VersionFName1", {}},
      {"mismatch",
       "1",
       "13",
       "VersionFName1",
       {"Automatick Software verification failed, please verify manually"}},
      {"missing",
       "1",
       "0",
       "VersionFName1",
       {"Some target software versions were missing, please verify manually after update"}},
      {"unknown name",
       "1",
       "5",
       "VersionOther",
       {"Automatick Software verification failed, please verify manually",
        "Some target software versions were missing, please verify manually after update"}},
      {"send only", "2", "13", "Other", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    messages_.shown.clear();
    const QString package =
        writePackage(c.selection, {{"417_hp.bin", image(300, 1), c.version, c.fileId}});
    EXPECT_TRUE(update_->UpdateSW(package));
    // The lists are compared whole, so the order of the notes and their exact spelling count.
    EXPECT_EQ(messages_.texts(), c.messages);
  }
  // In a continuous test the notes go to the memo.
  messages_.shown.clear();
  update_->continuousMode = true;
  EXPECT_TRUE(update_->UpdateSW(writePackage("1", {{"417_hp.bin", image(300, 1), "13"}})));
  EXPECT_TRUE(messages_.texts().isEmpty());
  EXPECT_TRUE(memo_.contains("Automatick Software verification failed, please verify manually"));
}

// Lost pings after the restart are tolerated until restartBoundMs is passed. The first half loses
// three and succeeds; the second never gets an answer and has to fail with a log.
TEST_F(FirmwareUpdateTest, TheDeviceComesBackOrTheBoundEndsTheWait) {
  const QString package = writePackage("1", {{"417_hp.bin", image(300, 1), "12"}});
  logger_.pingFailuresAfterRestart = 3;
  EXPECT_TRUE(update_->UpdateSW(package));
  logger_.pingFailuresAfterRestart = 0;

  QDir(dir_.path() + "/log/userlog").removeRecursively();
  logger_.requests.clear();
  update_->restartBoundMs = 120000;
  bool restarted = false;
  // The init capture copies the old function before the new one is assigned. Calling
  // logger_.lib.rpc from inside the lambda would call the lambda itself without end. The device
  // goes silent only from the restart command on, so the first ping and the sending still work.
  logger_.lib.rpc = [&, inner = logger_.lib.rpc](const std::string& url) {
    if (url.find("admincmd.json") != std::string::npos) restarted = true;
    if (restarted) logger_.neverBack = true;
    return inner(url);
  };
  EXPECT_FALSE(update_->UpdateSW(package));
  EXPECT_TRUE(memo_.contains("Device did not come back after restart"));
  EXPECT_EQ(logger_.named("ping.json").size(), 1u + 4u);  // 0, 50.5, 101, 151.5 s: bound
  ASSERT_EQ(logs().size(), 1);
  EXPECT_TRUE(logs()[0].startsWith("FW-Update_Error_"));
}

// With a gateway the CRC value is read from object 8 instead of 0, and the version of file 1 is
// checked against the gateway's own. The 55 of file 2 matches nothing and still raises no note.
TEST_F(FirmwareUpdateTest, Gateway) {
  tarvo_->setModelNumbers({"90141"}, "");
  logger_.deviceNumber = "90141";
  logger_.gateway = true;
  logger_.gatewayVersion = "7";
  // File 1 is compared with the gateway's version, file 2 not at all.
  const QString package = writePackage("11", {{"417_gw.bin", image(300, 1), "7"},
                                              {"417_x.bin", image(200, 2), "55", "VersionFName2"}});
  EXPECT_TRUE(update_->UpdateSW(package));
  EXPECT_TRUE(messages_.texts().isEmpty());
  const auto read = logger_.named("setpointReadValue.json")[0].body;
  EXPECT_EQ(read["address"].asString(), "203");
  EXPECT_EQ(read["obj"].asString(), "8");
  logger_.gatewayVersion = "8";
  EXPECT_TRUE(update_->UpdateSW(package));
  // The first update left no messages, so this single note comes from the second one, where the
  // file says 7 and the gateway 8. The update itself still succeeds.
  EXPECT_EQ(messages_.texts(),
            QStringList{"Automatick Software verification failed, please verify manually"});
}

// The device text becomes part of the log's file name. Slashes turn into underscores, so "../x/y"
// ends up as ".._x_y"; the dots may stay, since without a separator they name no parent folder.
TEST_F(FirmwareUpdateTest, TheDeviceTextCannotLeaveTheLogFolder) {
  device_ = "../x/y";
  const QString package = writePackage("1", {{"417_hp.bin", image(300, 1), "12"}});
  EXPECT_TRUE(update_->UpdateSW(package));
  const QStringList files = logs();
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(files[0].endsWith("_.._x_y.log")) << files[0].toStdString();
  EXPECT_TRUE(QDir(dir_.path() + "/log").entryList(QDir::Files).isEmpty());
}

TEST_F(FirmwareUpdateTest, TransferChoiceByTypeAndModel) {
  // A file of another transfer type sends nothing: alone in a package, nothing is to be sent.
  const struct {
    // The 300-byte image gives 2 blocks in the RPC rows. Model 1 needs seven controls, states 15,
    // 16, 5, 6, 7, 14 and 11, when each is answered at once; model 0 needs just its start.
    int transfer, model;
    std::size_t streams, blocks, controls;
    bool result;
  } cases[] = {{0, 0, 1, 0, 0, true},  {2, 2, 1, 0, 2, true},  // pre-erase: states 7 and 14
               {1, 0, 0, 2, 1, true},  {1, 1, 0, 2, 7, true}, {1, 2, 0, 2, 4, true},
               {3, 0, 0, 0, 0, false}, {1, 3, 0, 0, 0, false}};
  for (const auto& c : cases) {
    // The label joins both numbers, so 12 means transfer 1 with model 2.
    SCOPED_TRACE(c.transfer * 10 + c.model);
    logger_.requests.clear();
    logger_.streamsOpened = 0;
    const QString package =
        writePackage("2", {{"417.bin", image(300, 1), "0", "VersionFName1", c.transfer, c.model}});
    EXPECT_EQ(update_->UpdateSW(package), c.result);
    EXPECT_EQ(static_cast<std::size_t>(logger_.streamsOpened), c.streams);
    EXPECT_EQ(logger_.blocks().size(), c.blocks);
    EXPECT_EQ(logger_.named("FlashWriteNostream.json").size(), c.controls);
  }
}

// ---------------------------------------------------------------- packages refused

TEST_F(FirmwareUpdateTest, APackageThatSendsNothingIsRefusedBeforeAnythingIsSent) {
  QByteArray binary;
  for (int i = 0; i < 512; ++i) binary.append(static_cast<char>((i * 37) & 0xFF));
  // A complete and correct entry, so the cases that use it are refused for the selection or the
  // missing second entry, not for this file.
  const QByteArray hp =
      "Filename: 417_hp.bin\r\nCRC32: " + QByteArray::number(Crc32(image(300, 1))) +
      "\r\nFilesize: 300\r\n";
  const struct {
    const char* label;
    QByteArray config;
    const char* message;
  } cases[] = {
      {"empty", "", "No file to send: "},
      {"binary", binary, "No file to send: "},
      {"cut inside the first entry", "Number of files: 1\r\nFilename: 417_hp.bin\r\nCRC32: 64",
       "File 1 (417_hp.bin) has a size of 0 bytes in config.zqk"},
      {"cut after the first of two entries", "Number of files: 11\r\n" + hp,
       "No entry for file 2 in "},
      {"selection names no file", "Number of files: 00\r\n" + hp,
       "No file to send: the selection \"00\" selects none of the 1 files of "},
      {"no selection line", hp, "No file to send: the selection \"\" selects none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QDir(dir_.path() + "/log/userlog").removeRecursively();
    messages_.shown.clear();
    logger_.requests.clear();
    memo_.clear();
    const QString package = writePackage("1", {{"417_hp.bin", image(300, 1), "12"}});
    // Replaces only config.zqk after a good package was written. The image and pc_cfg.zqk stay
    // valid, so the refusal can come only from the config.
    write("config.zqk", c.config);
    ASSERT_NO_FATAL_FAILURE(expectRefusedBeforeSending(package, c.message));
    const QByteArray text = logText(logs()[0]);
    // The log has to give the same reason as the box, so that it can be understood on its own.
    EXPECT_TRUE(text.contains(messages_.texts()[0].toLatin1()));
    EXPECT_FALSE(text.contains("Update done!"));
  }
}

// The fault is always in file 2 while file 1 is good. This shows that the whole package is checked
// first and not each file just before its own transfer.
TEST_F(FirmwareUpdateTest, EveryFileIsCheckedAgainstThePackageBeforeSending) {
  const QByteArray np = image(200, 2);
  // A size above the real 200 bytes is reported as a size difference. The 190 is reported as a CRC
  // difference instead, with the announced CRC still that of the full 200 bytes. Flipping the
  // lowest bit with ^ 1 gives a value sure to differ from the true CRC.
  const struct {
    const char* label;
    int transfer, model;
    qint64 crc, size;  // announced for file 2
    QString message;
  } cases[] = {
      {"wrong CRC-32, stream", 0, 0, Crc32(np) ^ 1, -1,
       QString("File 2 (417_np.bin) does not match config.zqk: CRC-32 %1 in config.zqk, %2 in "
               "the file")
           .arg(Crc32(np) ^ 1)
           .arg(Crc32(np))},
      {"wrong CRC-32, RPC blocks", 1, 2, 7, -1,
       QString("File 2 (417_np.bin) does not match config.zqk: CRC-32 7 in config.zqk, %1 in "
               "the file")
           .arg(Crc32(np))},
      {"announced size above the file's", 0, 0, -1, 210,
       "File 2 (417_np.bin) does not match config.zqk: size 210 bytes in config.zqk, 200 bytes in "
       "the file"},
      {"announced size below the file's", 1, 0, -1, 190,
       "File 2 (417_np.bin) does not match config.zqk: CRC-32 "},
      {"announced size 0", 0, 0, 0, 0, "File 2 (417_np.bin) has a size of 0 bytes in config.zqk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QDir(dir_.path() + "/log/userlog").removeRecursively();
    messages_.shown.clear();
    logger_.requests.clear();
    File second{"417_np.bin", np, "3", "VersionFName2", c.transfer, c.model};
    second.announcedCrc = c.crc;
    second.announcedSize = c.size;
    const QString package = writePackage(
        "11", {{"417_hp.bin", image(300, 1), "12", "VersionFName1", c.transfer, c.model}, second});
    // Not even the good first file reached the device, and no restart of any kind.
    ASSERT_NO_FATAL_FAILURE(expectRefusedBeforeSending(package, c.message));
  }
  // In a continuous test the refusal goes to the memo and the error log, not into a box.
  messages_.shown.clear();
  update_->continuousMode = true;
  File bad{"417_hp.bin", image(300, 1), "12"};
  bad.announcedCrc = 5;
  EXPECT_FALSE(update_->UpdateSW(writePackage("1", {bad})));
  EXPECT_TRUE(messages_.texts().isEmpty());
  EXPECT_EQ(memo_.filter("File 1 (417_hp.bin) does not match config.zqk: CRC-32 5 in ").size(), 1);
}

// ---------------------------------------------------------------- failed transfers

TEST_F(FirmwareUpdateTest, ARefusedTransferEndsTheUpdateWithoutRestart) {
  const struct {
    const char* label;
    int transfer, model;
    std::function<void(ScriptedLogger&)> refuse;
  } cases[] = {
      {"stream: no flash address", 0, 0,
       [](ScriptedLogger& l) { l.statuses["prepareUpdate.json"] = std::deque<int>(100, 0); }},
      {"RPC model 0: no start", 1, 0,
       [](ScriptedLogger& l) { l.controlStatuses[1] = std::deque<int>(5, 3); }},
      {"RPC model 1: reset refused", 1, 1, [](ScriptedLogger& l) { l.controlStatuses[15] = {6}; }},
      {"RPC model 2: reset refused", 1, 2, [](ScriptedLogger& l) { l.controlStatuses[15] = {6}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QDir(dir_.path() + "/log/userlog").removeRecursively();
    logger_.requests.clear();
    // Answers queued by the case before may not be used up, so they are dropped before the new
    // refusal is set.
    logger_.statuses.clear();
    logger_.controlStatuses.clear();
    memo_.clear();
    const QString package = writePackage(
        "1", {{"417_hp.bin", image(5000, 1), "12", "VersionFName1", c.transfer, c.model}});
    c.refuse(logger_);
    int done = 0, ok = 0;
    update_->OnUpdateDone = [&](bool result) { ++done, ok += result; };
    EXPECT_FALSE(update_->UpdateSW(package));
    // Counts only restarts with a file mask: the failed stream attempts of the first case do send
    // plain restarts, so admincmd.json as such may appear.
    EXPECT_EQ(updateModeRestarts(), 0u);
    EXPECT_TRUE(logger_.named("setpointReadValue.json").empty());
    EXPECT_EQ(done, 1);
    EXPECT_EQ(ok, 0);
    ASSERT_EQ(logs().size(), 1);
    EXPECT_TRUE(logs()[0].startsWith("FW-Update_Error_"));
    const QByteArray text = logText(logs()[0]);
    EXPECT_TRUE(text.endsWith(
        "File 1 (417_hp.bin) was not sent; the device is not restarted in update mode\r\n"))
        << text.right(200).toStdString();
  }
}

// After a failed first file the second is not even prepared, although its own transfer could work.
TEST_F(FirmwareUpdateTest, AFailedFileStopsTheSendingOfTheFilesAfterIt) {
  for (const int model : {0, 2}) {
    SCOPED_TRACE(model);
    QDir(dir_.path() + "/log/userlog").removeRecursively();
    logger_.requests.clear();
    logger_.controlStatuses.clear();
    logger_.blockRequests = 0;
    const QString package =
        writePackage("11", {{"417_hp.bin", image(5000, 1), "12", "VersionFName1", 1, model},
                            {"417_np.bin", image(3000, 2), "3", "VersionFName2", 1, model}});
    if (model == 0)
      logger_.controlStatuses[1] = std::deque<int>(5, 3);  // file 1 cannot start, file 2 could
    else
      logger_.controlStatuses[15] = {6};
    EXPECT_FALSE(update_->UpdateSW(package));
    // The prepare request goes out before the RPC handshake, so file 1 counts as begun although
    // none of its blocks was sent.
    EXPECT_EQ(prepares(1), 1);
    EXPECT_EQ(prepares(2), 0);
    EXPECT_TRUE(logger_.blocks().empty());
    EXPECT_EQ(updateModeRestarts(), 0u);
    ASSERT_EQ(logs().size(), 1);
    EXPECT_TRUE(logs()[0].startsWith("FW-Update_Error_"));
  }
}

TEST_F(FirmwareUpdateTest, CrcErrorsThatPersistEndTheLogWithTheFailure) {
  const QString package = writePackage("1", {{"417_hp.bin", image(300, 1), "12"}});
  // Five passes of four reads use up exactly these 20 values; bit 0 keeps file 1 in error
  // throughout.
  logger_.crcValues = std::deque<std::string>(20, "1");
  EXPECT_FALSE(update_->UpdateSW(package));
  EXPECT_EQ(updateModeRestarts(), 5u);
  ASSERT_EQ(logs().size(), 1);
  const QByteArray text = logText(logs()[0]);
  EXPECT_FALSE(text.contains("Update done!"));
  EXPECT_TRUE(
      text.endsWith("Update failed: the device still reports a CRC error after 5 passes\r\n"));
}

// The sixth chunk failure of a transfer ends it, wherever the failures fell: three on chunk 0 and
// three on chunk 1 are six. Each failed attempt is one block answered with status 1.
TEST_F(FirmwareUpdateTest, TheSixthChunkFailureOfATransferEndsIt) {
  const QByteArray bytes = image(3 * 4096, 5);
  write("f.bin", bytes);
  // Requests 0 to 2 fail on chunk 0, 3 to 18 deliver it, and 19 to 21 fail on chunk 1. With only
  // five failures, 21 to 36 deliver chunk 1 and 37 to 52 chunk 2, and the empty rest block makes
  // 54 in all. Had the count started anew for each chunk, the rows with six would succeed.
  const struct {
    const char* label;
    int model;
    std::vector<int> failing;  // block request indices answered 1
    bool result;
    std::size_t blocks;
  } cases[] = {
      // 3 failures, chunk 0 (16), 3 failures: stop; model 0 still sends its (empty) rest block.
      {"model 0, six over two chunks", 0, {0, 1, 2, 19, 20, 21}, false, 3 + 16 + 3 + 1},
      {"model 0, five over two chunks", 0, {0, 1, 2, 19, 20}, true, 5 + 3 * 16 + 1},
      {"model 2, six over two chunks", 2, {0, 1, 2, 19, 20, 21}, false, 3 + 16 + 3},
      {"model 2, five over two chunks", 2, {0, 1, 2, 19, 20}, true, 5 + 3 * 16 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logger_.requests.clear();
    logger_.blockRequests = 0;
    const std::vector<int> failing = c.failing;
    // The list is captured by value because the function stays in logger_ after this turn of the
    // loop has ended.
    logger_.blockFault = [failing](int index, std::uint32_t) -> std::optional<std::uint32_t> {
      for (const int f : failing)
        if (f == index) return 1;
      return std::nullopt;
    };
    const bool ok = c.model == 0 ? update_->RpcUploadBasic(1, bytes.size(), folder_ + "/f.bin", 5)
                                 : update_->RpcUploadErase(1, bytes.size(), folder_ + "/f.bin", 5);
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(logger_.blocks().size(), c.blocks);
  }
}

}  // namespace
}  // namespace brannic
