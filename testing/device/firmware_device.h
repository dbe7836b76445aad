// The fake device's firmware role: it announces itself to the updater with one UDP datagram,
// then answers TFTP on one socket bound to the server port, from that port, and takes every
// later packet of a transfer there (lock-step, 512-byte blocks, octet mode). It serves the
// descriptor files the test gives it ("system.bin" or "bootdata.bin"), answers a request for
// another file with an ERROR packet, and keeps what it receives ("app.bin") for the test.
//
// Knobs: drop the n-th TFTP packet received (it is ignored once, so the client must send it
// again), send a DATA block twice, answer the n-th packet with an ERROR packet, send every
// reply from another socket (port 1069 in a namespace, a free one on loopback), or stay
// silent. The encoders here are the double's own, independent of the library's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/fake_device.h"

namespace tarvo::testing {

// Descriptor fields as a device stores them (see makeSystemDescriptor / makeBootdataDescriptor).
struct DescriptorFields {
  bool bigEndian = false;
  std::uint32_t maxImageSize = 0x10000;
  std::uint32_t appSize = 0x8000;
  std::uint32_t appStartA = 0x1000;  // appStart is the sum of the two
  std::uint32_t appStartB = 0;
  std::uint32_t checksumAddress = 0x6028;  // "system.bin" only
};

// "system.bin": marker 0x00FF (16-bit at 0), maxImageSize at 14, appStart parts at 30 and 26,
// appSize at 34, checksumAddress at 42; 64 bytes in all.
std::vector<std::uint8_t> makeSystemDescriptor(const DescriptorFields& fields);
// "bootdata.bin": marker 0x0000FFFF (32-bit at 0), maxImageSize at 8, appStart parts at 24 and
// 20, appSize at 28; 64 bytes in all.
std::vector<std::uint8_t> makeBootdataDescriptor(const DescriptorFields& fields);

class FirmwareDevice {
 public:
  struct Knobs {
    int dropPacket = 0;      // the n-th TFTP packet received (1 = the first request) is ignored
    int duplicateBlock = 0;  // DATA block n is sent twice
    int errorPacket = 0;     // the n-th TFTP packet received is answered by ERROR
    bool silent = false;     // no TFTP answer at all
    bool replyFromOtherPort = false;  // answers leave from `otherPort`
    std::uint16_t otherPort = 0;      // 0: a free one; set before start
  };

  // TFTP on `serverPort` of `bindAddress` (0 for a free port).
  explicit FirmwareDevice(std::uint16_t serverPort = 69, std::string bindAddress = "0.0.0.0");
  ~FirmwareDevice();
  FirmwareDevice(const FirmwareDevice&) = delete;
  FirmwareDevice& operator=(const FirmwareDevice&) = delete;

  // Binds the sockets (in the calling thread's namespace) and starts serving; false with
  // `lastError`.
  bool start();
  void stop();
  std::uint16_t serverPort() const { return device_.port(); }
  std::uint16_t otherPort() const { return other_ ? other_->port() : 0; }
  const std::string& lastError() const { return lastError_; }

  void setFile(const std::string& name, std::vector<std::uint8_t> content);
  void setKnobs(const Knobs& knobs);

  // Sends the announcement (any content) from the TFTP socket.
  bool announce(const FakeDevice::Endpoint& updater);

  // What a finished upload (a block under 512 bytes was received) stored under `name`.
  bool hasReceived(const std::string& name) const;
  std::vector<std::uint8_t> received(const std::string& name) const;
  // Waits up to `limitMs` for a finished upload of `name`.
  bool waitReceived(const std::string& name, int limitMs);
  // Read and write requests seen (answered or not), and TFTP packets in all.
  int readRequests() const;
  int writeRequests() const;
  int packets() const;
  // Data blocks received and acknowledged, including repeats.
  int dataBlocks() const;

 private:
  void onPacket(const FakeDevice::Bytes& packet, const FakeDevice::Endpoint& sender);
  void reply(const FakeDevice::Endpoint& to, const FakeDevice::Bytes& packet);
  void sendBlock(const FakeDevice::Endpoint& to, std::uint16_t block);

  FakeDevice device_;
  std::unique_ptr<FakeDevice> other_;
  std::string bindAddress_;
  std::string lastError_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Knobs knobs_;
  std::map<std::string, std::vector<std::uint8_t>> files_;
  std::map<std::string, std::vector<std::uint8_t>> received_;
  std::map<std::string, bool> finished_;
  // The transfer in progress.
  enum class Mode { idle, reading, writing } mode_ = Mode::idle;
  std::string name_;
  std::vector<std::uint8_t> sending_;
  std::uint16_t block_ = 0;    // last DATA sent (reading) or last block acknowledged (writing)
  std::size_t sentIndex_ = 0;  // blocks sent so far, without wrap (reading)
  int readRequests_ = 0;
  int writeRequests_ = 0;
  int packets_ = 0;
  int dataBlocks_ = 0;
};

}  // namespace tarvo::testing
