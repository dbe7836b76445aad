// The TFTP client against the fake device's TFTP responder on loopback, and against an
// in-memory server for the block-number roll-over; the byte orders of the marshals.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "app/client/impl/firmware/marshal.h"
#include "app/client/impl/firmware/progress_reporter.h"
#include "app/client/impl/firmware/tftp_client.h"
#include "device/firmware_device.h"
#include "support/hex.h"
#include "support/wait.h"

namespace tarvo {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using Bytes = std::vector<std::uint8_t>;
using testing::FirmwareDevice;

// One progress report as a comparable triple, so that a whole sequence can be checked with one
// EXPECT_EQ. In the sequences expected below, 0 opens an upload, 1 opens a download, 2 carries the
// bytes done so far and the total (-1 for a download), 3 ends a successful transfer and 4 a failed
// one.
struct Report {
  std::int32_t code, value1, value2;
  bool operator==(const Report& o) const {
    return code == o.code && value1 == o.value1 && value2 == o.value2;
  }
};
// gtest finds this through the argument's namespace and prints the three numbers when a comparison
// fails, instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "(" << r.code << ", " << r.value1 << ", " << r.value2 << ")";
}

// Keeps the reports in the order they arrive. The lock is needed because a transfer may run on a
// thread of its own while the test reads, and reports() hands out a copy so that no reference to
// the vector escapes the lock.
class RecordingReporter : public IProgressReporter {
 public:
  void report(std::int32_t code, std::int32_t value1, std::int32_t value2) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({code, value1, value2});
  }
  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

// Test data in which neighbouring 512-byte blocks differ. i * 7 alone repeats every 256 bytes, so
// all blocks would look alike and a swapped or repeated one would pass; i / 256 adds 1 per 256
// bytes. Bytes 0, 256 and 512 are thus 0, 1 and 2. The whole pattern starts over after 65536
// bytes, or 128 blocks.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return bytes;
}

// The values are written at offsets 2 and 1, not at the start, so the expected text also shows
// that the offset is honoured and that the zero bytes on both sides stay untouched. Reading back
// at the same offset checks the opposite direction.
TEST(FirmwareMarshal, WritesAndReadsInItsByteOrder) {
  const BigEndianMarshal big;
  const LittleEndianMarshal little;
  const struct {
    const Marshal* marshal;
    const char* u32At2;  // writeU32(0x01020304) at 2 in 8 zero bytes
    const char* u16At1;  // writeU16(0xA1B2) at 1 in 4 zero bytes
  } cases[] = {
      {&big, "0000010203040000", "00a1b200"},
      {&little, "0000040302010000", "00b2a100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u32At2);
    Bytes bytes(8, 0);
    c.marshal->writeU32(bytes.data(), 2, 0x01020304);
    EXPECT_EQ(test::toHex(bytes), c.u32At2);
    EXPECT_EQ(c.marshal->readU32(bytes.data(), 2), 0x01020304u);
    Bytes shorter(4, 0);
    c.marshal->writeU16(shorter.data(), 1, 0xA1B2);
    EXPECT_EQ(test::toHex(shorter), c.u16At1);
    EXPECT_EQ(c.marshal->readU16(shorter.data(), 1), 0xA1B2);
  }
}

// A client on loopback against the fake device's responder on a free port of 127.0.0.1.
class TftpLoopback : public ::testing::Test {
 protected:
  // Only creates the device. It is started later by startDevice(), so that a test can first give
  // it the files it will serve.
  void SetUp() override { device_ = std::make_unique<FirmwareDevice>(0, "127.0.0.1"); }
  // Starts the device before the client is built, because the client takes the port that
  // serverPort() reports. The current reporter_ is handed over here, so a test that wants a new
  // one must replace it before this call. A failed ASSERT_TRUE leaves only this helper, not the
  // calling test.
  void startDevice(const FirmwareDevice::Knobs& knobs = {}) {
    device_->setKnobs(knobs);
    ASSERT_TRUE(device_->start()) << device_->lastError();
    client_ = std::make_unique<TftpClient>(io_, address_v4::loopback(), device_->serverPort());
    client_->setReporter(reporter_);
  }

  // Declared first and therefore destroyed last: client_ is constructed with this context, and
  // members are destroyed in reverse order.
  boost::asio::io_context io_;
  std::unique_ptr<FirmwareDevice> device_;
  std::unique_ptr<TftpClient> client_;
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
};

// A block shorter than 512 bytes marks the end of a TFTP transfer, so a file of exactly 512 bytes
// needs an empty block 2 after the full block 1. That empty block still produces a report, which
// is why {2, 512, -1} is expected twice.
TEST_F(TftpLoopback, AFileOfOneFullBlockEndsWithAnEmptyBlockAndOneFinalAck) {
  const Bytes file = pattern(512);
  device_->setFile("system.bin", file);
  startDevice();
  Bytes buffer(65536, 0);
  std::size_t length = 0;
  ASSERT_TRUE(client_->download("system.bin", buffer.data(), buffer.size(), length));
  EXPECT_EQ(length, 512u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 512), file);
  // RRQ, the ACK of block 1 and the final ACK of the empty block 2.
  ASSERT_TRUE(test::waitUntil([&] { return device_->packets() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more follows
  EXPECT_EQ(device_->packets(), 3);
  const std::vector<Report> expected = {{1, -1, -1}, {2, 512, -1}, {2, 512, -1}, {3, -1, -1}};
  EXPECT_EQ(reporter_->reports(), expected);
}

// The 700 bytes go out as 512 and 188, followed by an empty block, hence three data blocks.
// Progress is reported for the two blocks with content only, as 512 and then 700 of 700; the empty
// one adds no report.
TEST_F(TftpLoopback, SevenHundredBytesUploadAsBlocksOf512And188And0EachAcknowledged) {
  startDevice();
  const Bytes data = pattern(700);
  ASSERT_TRUE(client_->upload(data.data(), static_cast<std::uint32_t>(data.size()), "app.bin"));
  EXPECT_EQ(device_->writeRequests(), 1);
  EXPECT_EQ(device_->dataBlocks(), 3);
  EXPECT_EQ(device_->received("app.bin"), data);
  const std::vector<Report> expected = {{0, -1, -1}, {2, 512, 700}, {2, 700, 700}, {3, -1, -1}};
  EXPECT_EQ(reporter_->reports(), expected);
}

// A null pointer is accepted when the size is 0. hasReceived() is checked beside the content, so
// that the emptiness is that of a file the device really took in.
TEST_F(TftpLoopback, AnEmptyUploadSendsOneEmptyBlock) {
  startDevice();
  ASSERT_TRUE(client_->upload(nullptr, 0, "app.bin"));
  EXPECT_EQ(device_->dataBlocks(), 1);
  EXPECT_TRUE(device_->hasReceived("app.bin"));
  EXPECT_TRUE(device_->received("app.bin").empty());
}

// Packets are counted from 1, so the read request is packet 1 and the ACK of block 1 is packet 2.
// The file of 1300 bytes makes blocks of 512, 512 and 276, which leaves two more blocks to fetch
// once the lost ACK has been repeated.
TEST_F(TftpLoopback, ALostPacketIsSentAgainAndTheTransferCompletes) {
  const Bytes file = pattern(1300);
  device_->setFile("system.bin", file);
  FirmwareDevice::Knobs knobs;
  knobs.dropPacket = 2;  // the ACK of block 1
  startDevice(knobs);
  Bytes buffer(65536, 0);
  std::size_t length = 0;
  ASSERT_TRUE(client_->download("system.bin", buffer.data(), buffer.size(), length));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)), file);
}

// Transfers that fail, each with the code-4 report it gives.
TEST_F(TftpLoopback, WrongRepliesFailTheTransfer) {
  // The third number in the knobs is the packet answered with an ERROR: 1 is the request itself
  // and 3 the second data block, since the first one is packet 2. In the expected failure the
  // middle value is 2 for a download and 1 for an upload. A repeated DATA block fails the
  // download; it is not skipped.
  const struct {
    const char* name;
    bool upload;
    FirmwareDevice::Knobs knobs;
    const char* file;  // asked for by a download
    Report failure;
  } cases[] = {
      {"duplicated DATA block", false, {0, 1, 0}, "system.bin", {4, 2, -1}},
      {"ERROR to the read request", false, {0, 0, 1}, "system.bin", {4, 2, -1}},
      {"missing file", false, {}, "bootdata.bin", {4, 2, -1}},
      {"ERROR to the write request", true, {0, 0, 1}, "", {4, 1, -1}},
      {"ERROR to the second data block", true, {0, 0, 3}, "", {4, 1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp() once per test, not per case, so it is called by hand to give each case a
    // device with fresh counters and files. The new reporter has to be in place before
    // startDevice() passes it to the new client.
    SetUp();
    reporter_ = std::make_shared<RecordingReporter>();
    device_->setFile("system.bin", pattern(1300));
    startDevice(c.knobs);
    bool ok = true;
    if (c.upload) {
      const Bytes data = pattern(1300);
      ok = client_->upload(data.data(), static_cast<std::uint32_t>(data.size()), "app.bin");
    } else {
      Bytes buffer(65536, 0);
      std::size_t length = 0;
      ok = client_->download(c.file, buffer.data(), buffer.size(), length);
    }
    EXPECT_FALSE(ok);
    const std::vector<Report> reports = reporter_->reports();
    // back() on an empty vector is undefined, so the test stops here if nothing was reported.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), c.failure);
    EXPECT_FALSE(device_->hasReceived("app.bin"));
  }
}

TEST_F(TftpLoopback, RepliesFromAnotherPortAreIgnoredAndAfterFiveAttemptsTheTransferFails) {
  device_->setFile("system.bin", pattern(100));
  FirmwareDevice::Knobs knobs;
  knobs.replyFromOtherPort = true;
  startDevice(knobs);
  // Shortens the wait for each of the five attempts to 100 ms, so the test takes about half a
  // second. The replies do arrive, but from a port the client did not send to, and each attempt
  // therefore runs out and repeats the read request.
  client_->setReplyWait(100);
  Bytes buffer(65536, 0);
  std::size_t length = 0;
  EXPECT_FALSE(client_->download("system.bin", buffer.data(), buffer.size(), length));
  EXPECT_EQ(device_->readRequests(), 5);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(reporter_->reports().back(), (Report{4, 2, -1}));
}

// The 1100 bytes come as 512, 512 and 76. Two blocks fill the 1024 bytes exactly and the third no
// longer fits, so length stays at 1024 while the call fails. The 16 bytes of 0xAB behind the
// buffer would show a write past its end.
TEST_F(TftpLoopback, AFileLongerThanTheBufferFailsWithoutWritingPastIt) {
  device_->setFile("system.bin", pattern(1100));
  startDevice();
  Bytes memory(1024 + 16, 0xAB);  // the caller's 1024 bytes, then bytes that must stay
  std::size_t length = 0;
  EXPECT_FALSE(client_->download("system.bin", memory.data(), 1024, length));
  EXPECT_EQ(length, 1024u);
  EXPECT_EQ(Bytes(memory.begin() + 1024, memory.end()), Bytes(16, 0xAB));
  EXPECT_EQ(reporter_->reports().back(), (Report{4, 2, -1}));
}

TEST_F(TftpLoopback, AbortEndsAWaitingTransferWithoutAReportAndTheNextOneStartsAfresh) {
  device_->setFile("system.bin", pattern(100));
  FirmwareDevice::Knobs knobs;
  knobs.silent = true;
  startDevice(knobs);
  std::atomic<bool> returned{false};
  bool ok = true;
  std::thread transfer([&] {
    Bytes buffer(65536, 0);
    std::size_t length = 0;
    ok = client_->download("system.bin", buffer.data(), buffer.size(), length);
    returned = true;
  });
  // The abort must reach a transfer that is already waiting. Once the silent device has counted
  // the read request, the client has sent it and can only be waiting for a reply.
  ASSERT_TRUE(test::waitUntil([&] { return device_->readRequests() >= 1; }));
  const auto abortedAt = std::chrono::steady_clock::now();
  client_->abort();
  transfer.join();
  // Well inside the first 1000 ms attempt; without the wake-up it would take five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - abortedAt, std::chrono::milliseconds(900));
  // ok is a plain bool written by the other thread; reading it is correct only after join().
  EXPECT_FALSE(ok);
  EXPECT_EQ(device_->readRequests(), 1);
  EXPECT_EQ(reporter_->reports(), (std::vector<Report>{{1, -1, -1}}));

  // The same client is used again with a device that now answers, which shows that abort() ends
  // the transfer in progress and does not block later ones.
  knobs.silent = false;
  device_->setKnobs(knobs);
  Bytes buffer(65536, 0);
  std::size_t length = 0;
  EXPECT_TRUE(client_->download("system.bin", buffer.data(), buffer.size(), length));
  EXPECT_EQ(length, 100u);
}

// Unlike abort(), this flag belongs to the caller. The download fails while it is set, and the
// upload after it fails too, so the first transfer did not reset it. No packet at all reaches the
// device, so the flag is looked at before the first send.
TEST_F(TftpLoopback, TheOwnersAbortFlagStopsTransfersAndNoTransferClearsIt) {
  device_->setFile("system.bin", pattern(100));
  startDevice();
  std::atomic<bool> flag{true};
  client_->setAbortFlag(&flag);
  Bytes buffer(65536, 0);
  std::size_t length = 0;
  EXPECT_FALSE(client_->download("system.bin", buffer.data(), buffer.size(), length));
  const Bytes data = pattern(10);
  EXPECT_FALSE(client_->upload(data.data(), 10, "app.bin"));
  EXPECT_EQ(device_->packets(), 0);
}

// A socket double that hands out the replies queued for it, each from port 69 of loopback,
// and times out when none is left.
class QueuedReplies : public TftpSocket {
 public:
  Wait receiveFrom(std::uint8_t* buffer, std::size_t capacity, std::size_t& length,
                   address_v4& address, std::uint16_t& port, int) override {
    if (queued_.empty()) return Wait::timeout;
    const Bytes reply = std::move(queued_.front());
    queued_.pop_front();
    // A reply longer than the caller's buffer is cut to its capacity, as a datagram socket would
    // do. The wait time is ignored, so a timeout costs no real time.
    length = std::min(capacity, reply.size());
    std::copy(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(length), buffer);
    address = address_v4::loopback();
    port = 69;
    return Wait::datagram;
  }
  // receiveFrom() does not block here, so there is nobody to wake.
  void wake() override {}
  void clearWake() override {}

 protected:
  std::deque<Bytes> queued_;
};

// An in-memory server behind the client's socket seam: it answers every packet at once, as a
// device would, so that transfers of 65536 blocks and more take no time.
class InMemoryServer : public QueuedReplies {
 public:
  explicit InMemoryServer(std::size_t fileSize) : file_(pattern(fileSize)) {}

  // Answers by the opcode in the first two bytes: 1 is a read request, 2 a write request, 3 DATA
  // and 4 an ACK. Any ACK brings the next block without a look at its number, and a write request
  // is acknowledged as block 0. The reply is only queued here; the client picks it up with its
  // next receiveFrom().
  bool sendTo(const std::uint8_t* data, std::size_t size, const address_v4&,
              std::uint16_t) override {
    const std::uint16_t opcode = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::uint16_t block = size >= 4 ? static_cast<std::uint16_t>(data[2] << 8 | data[3]) : 0;
    if (opcode == 1) {
      sent_ = 0;
      queueData();
    } else if (opcode == 4) {
      queueData();
    } else if (opcode == 2 || opcode == 3) {
      const std::uint16_t acked = opcode == 3 ? block : 0;
      if (opcode == 3) {
        blocks.push_back(block);
        received.insert(received.end(), data + 4, data + size);
      }
      queued_.push_back(
          {0, 4, static_cast<std::uint8_t>(acked >> 8), static_cast<std::uint8_t>(acked)});
    }
    return true;
  }

  std::vector<std::uint16_t> blocks;
  Bytes received;

 private:
  // sent_ counts blocks without wrapping and gives the file offset, while only its low 16 bits go
  // into the packet: block 65536 is sent as number 0 but read from offset 65535 * 512. Past the
  // end the offset is clamped to the file size, which yields an empty block.
  void queueData() {
    ++sent_;
    const std::size_t offset = std::min(sent_ * 512 - 512, file_.size());
    const std::size_t size = std::min<std::size_t>(512, file_.size() - offset);
    Bytes packet = {0, 3, static_cast<std::uint8_t>(sent_ >> 8), static_cast<std::uint8_t>(sent_)};
    packet.insert(packet.end(), file_.begin() + static_cast<std::ptrdiff_t>(offset),
                  file_.begin() + static_cast<std::ptrdiff_t>(offset + size));
    queued_.push_back(std::move(packet));
  }

  Bytes file_;
  std::size_t sent_ = 0;
};

TEST(TftpClientBlocks, BlockNumbersRollOverAt65536BothWays) {
  const std::size_t size = 65537 * 512 + 100;  // blocks 1 .. 65535, 0, 1, 2 (short)
  {
    auto server = std::make_unique<InMemoryServer>(size);
    TftpClient client(std::move(server), address_v4::loopback());
    Bytes buffer(size + 512);
    std::size_t length = 0;
    ASSERT_TRUE(client.download("system.bin", buffer.data(), buffer.size(), length));
    EXPECT_EQ(length, size);
    buffer.resize(length);
    EXPECT_EQ(buffer, pattern(size));
  }
  {
    auto owned = std::make_unique<InMemoryServer>(0);
    // The client owns the server, so this plain pointer is valid only as long as the client lives.
    InMemoryServer* server = owned.get();
    TftpClient client(std::move(owned), address_v4::loopback());
    const Bytes data = pattern(size);
    ASSERT_TRUE(client.upload(data.data(), static_cast<std::uint32_t>(size), "app.bin"));
    EXPECT_EQ(server->received, data);
    // 65537 full blocks, one of 100 bytes and the closing empty one make 65539. The index is one
    // less than the running block number, so index 65534 holds 65535 and the next two hold 0 and
    // 1.
    ASSERT_EQ(server->blocks.size(), 65539u);
    EXPECT_EQ(server->blocks[65534], 65535);
    EXPECT_EQ(server->blocks[65535], 0);
    EXPECT_EQ(server->blocks[65536], 1);
  }
}

// A device that answers the n-th packet it is sent with the n-th reply (none when empty) and
// may refuse one send, as a full transport would.
class ScriptedDevice : public QueuedReplies {
 public:
  ScriptedDevice(std::vector<Bytes> replies, int refusedSend)
      : replies_(std::move(replies)), refusedSend_(refusedSend) {}

  bool sendTo(const std::uint8_t* data, std::size_t size, const address_v4&,
              std::uint16_t) override {
    // Packets are counted from 0 by those already accepted, and a refusedSend of -1 matches none.
    // A refused packet is not recorded, so a repeated send would meet the same index and be
    // refused again.
    const int index = static_cast<int>(packets.size());
    if (index == refusedSend_) return false;
    packets.emplace_back(data, data + size);
    if (static_cast<std::size_t>(index) < replies_.size() && !replies_[index].empty()) {
      queued_.push_back(replies_[index]);
    }
    return true;
  }

  std::vector<Bytes> packets;

 private:
  std::vector<Bytes> replies_;
  int refusedSend_;
};

// Builds a DATA packet: opcode 3, the block number with its high byte first, then the content. The
// content starts at the beginning of the pattern for any block number.
Bytes dataBlock(std::uint16_t block, std::size_t size) {
  Bytes packet = {0, 3, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
  const Bytes data = pattern(size);
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

// packetsSent tells whether the client gave up at once or went on. A block of 513 bytes or a wrong
// ACK leaves it at 1: the request is neither repeated nor followed by another packet. In the last
// case send 1, the final ACK, is refused after all 100 bytes have arrived; the download still
// fails, with 0 as the middle value of its report.
TEST(TftpClientReplies, RepliesOutsideTheProtocolAndAFailedFinalAck) {
  const struct {
    const char* name;
    bool upload;
    std::vector<Bytes> replies;  // to the request, then to each later packet
    int refusedSend;
    std::size_t packetsSent;
    std::vector<Report> reports;
  } cases[] = {
      {"DATA block of 513 bytes", false, {dataBlock(1, 513)}, -1, 1, {{1, -1, -1}, {4, 2, -1}}},
      {"DATA block of 512 bytes, then 0",
       false,
       {dataBlock(1, 512), dataBlock(2, 0)},
       -1,
       3,
       {{1, -1, -1}, {2, 512, -1}, {2, 512, -1}, {3, -1, -1}}},
      {"write request answered for block 1",
       true,
       {test::hex("0004 0001")},
       -1,
       1,
       {{0, -1, -1}, {4, 1, -1}}},
      {"write request answered with a longer ACK",
       true,
       {test::hex("0004 0000 00")},
       -1,
       1,
       {{0, -1, -1}, {4, 1, -1}}},
      {"write request answered for block 0",
       true,
       {test::hex("0004 0000"), test::hex("0004 0001")},
       -1,
       2,
       {{0, -1, -1}, {3, -1, -1}}},
      {"final ACK of a download not sent",
       false,
       {dataBlock(1, 100)},
       1,
       1,
       {{1, -1, -1}, {2, 100, -1}, {4, 0, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<ScriptedDevice>(c.replies, c.refusedSend);
    ScriptedDevice* device = owned.get();
    TftpClient client(std::move(owned), address_v4::loopback());
    client.setReplyWait(100);
    auto reporter = std::make_shared<RecordingReporter>();
    client.setReporter(reporter);
    Bytes buffer(65536, 0);
    std::size_t length = 0;
    const bool ok = c.upload ? client.upload(nullptr, 0, "app.bin")
                             : client.download("system.bin", buffer.data(), buffer.size(), length);
    EXPECT_EQ(ok, c.reports.back().code == 3);
    EXPECT_EQ(reporter->reports(), c.reports);
    EXPECT_EQ(device->packets.size(), c.packetsSent);
  }
}

// Checks the exact bytes of a read request: opcode 1, the file name, a zero, the mode "octet" and
// a zero. No port is given to the client, so the request must go to 69. Since no reply comes and
// the wait is 0 ms, the five attempts pass at once and leave five packets.
TEST(TftpClientPackets, TheReadRequestForSystemBin) {
  struct Capture : TftpSocket {
    bool sendTo(const std::uint8_t* data, std::size_t size, const address_v4& address,
                std::uint16_t port) override {
      packets.emplace_back(data, data + size);
      to = address;
      toPort = port;
      return true;
    }
    Wait receiveFrom(std::uint8_t*, std::size_t, std::size_t&, address_v4&, std::uint16_t&,
                     int) override {
      return Wait::timeout;
    }
    void wake() override {}
    void clearWake() override {}
    std::vector<Bytes> packets;
    address_v4 to;
    std::uint16_t toPort = 0;
  };
  auto owned = std::make_unique<Capture>();
  Capture* socket = owned.get();
  TftpClient client(std::move(owned), make_address_v4("10.1.2.3"));
  client.setReplyWait(0);
  Bytes buffer(16);
  std::size_t length = 0;
  EXPECT_FALSE(client.download("system.bin", buffer.data(), buffer.size(), length));
  ASSERT_EQ(socket->packets.size(), 5u);
  EXPECT_EQ(socket->packets[0], test::hex("0001 73797374656D2E62696E 00 6F63746574 00"));
  EXPECT_EQ(socket->to, make_address_v4("10.1.2.3"));
  EXPECT_EQ(socket->toPort, 69);
}

}  // namespace
}  // namespace tarvo
