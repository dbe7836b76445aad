/*
 * Plays the server side of TFTP as a small state machine driven by received packets, and builds
 * the descriptor files it can serve. Each packet enters through one handler on the device's
 * thread, which applies the knobs first, then starts a transfer on a request or moves the current
 * one on by a block. There is one transfer state for all senders, so a new request replaces the
 * transfer in progress. A single mutex covers that state, the files and the counters, and stays
 * held while replies are sent.
 */
#include "device/firmware_device.h"

#include <algorithm>
#include <chrono>

namespace tarvo::testing {

namespace {

using Bytes = FakeDevice::Bytes;

constexpr std::size_t kBlock = 512;

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Overwrites four bytes in place, so the buffer must already reach `at` + 4. For example, 0x1000
// becomes 00 10 00 00 little-endian and 00 00 10 00 big-endian.
void put32At(Bytes& out, std::size_t at, std::uint32_t value, bool bigEndian) {
  for (std::size_t i = 0; i < 4; ++i) {
    const int shift = bigEndian ? 24 - 8 * static_cast<int>(i) : 8 * static_cast<int>(i);
    out[at + i] = static_cast<std::uint8_t>(value >> shift);
  }
}

// Reads big-endian, as TFTP does; the caller must have checked that both bytes exist.
std::uint16_t get16(const Bytes& packet, std::size_t at) {
  return static_cast<std::uint16_t>((packet[at] << 8) | packet[at + 1]);
}

Bytes errorPacket(std::uint16_t code, const std::string& text) {
  Bytes out;
  put16(out, 5);
  put16(out, code);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

}  // namespace

Bytes makeSystemDescriptor(const DescriptorFields& f) {
  // Bytes that no field covers stay zero.
  Bytes out(64, 0);
  // The marker 0x00FF in the file's own order: reads as 0x00FF little-endian only in a
  // little-endian file.
  out[0] = f.bigEndian ? 0x00 : 0xFF;
  out[1] = f.bigEndian ? 0xFF : 0x00;
  put32At(out, 14, f.maxImageSize, f.bigEndian);
  put32At(out, 26, f.appStartB, f.bigEndian);
  put32At(out, 30, f.appStartA, f.bigEndian);
  put32At(out, 34, f.appSize, f.bigEndian);
  put32At(out, 42, f.checksumAddress, f.bigEndian);
  return out;
}

Bytes makeBootdataDescriptor(const DescriptorFields& f) {
  Bytes out(64, 0);
  put32At(out, 0, 0x0000FFFF, f.bigEndian);  // big-endian: 0xFFFF0000 read little-endian
  put32At(out, 8, f.maxImageSize, f.bigEndian);
  put32At(out, 20, f.appStartB, f.bigEndian);
  put32At(out, 24, f.appStartA, f.bigEndian);
  put32At(out, 28, f.appSize, f.bigEndian);
  return out;
}

// Members are initialised in declaration order, so both devices copy the address before the last
// initialiser moves it away. The empty prefix matches every datagram.
FirmwareDevice::FirmwareDevice(std::uint16_t serverPort, std::string bindAddress)
    : device_(serverPort, bindAddress),
      other_(std::make_unique<FakeDevice>(0, bindAddress)),
      bindAddress_(std::move(bindAddress)) {
  device_.addHandler({}, [this](FakeDevice&, const Bytes& packet,
                                const FakeDevice::Endpoint& from) { onPacket(packet, from); });
}

// The explicit stop is needed: `device_` is declared first and so destroyed last, after the mutex
// and maps that its handler uses.
FirmwareDevice::~FirmwareDevice() { stop(); }

bool FirmwareDevice::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (knobs_.otherPort != 0) {
      // Rebuilt so that the port asked for is the one bound.
      other_ = std::make_unique<FakeDevice>(knobs_.otherPort, bindAddress_);
    }
  }
  // Bound before the main device, whose handler may send through it as soon as it serves.
  if (!other_->start()) {
    lastError_ = "other port: " + other_->lastError();
    return false;
  }
  if (!device_.start()) {
    lastError_ = device_.lastError();
    other_->stop();
    return false;
  }
  return true;
}

void FirmwareDevice::stop() {
  // Joins the handler's thread first, so no reply is still using the other socket when that one
  // closes. Must not run with `mutex_` held, since the handler may be waiting for it.
  device_.stop();
  other_->stop();
}

void FirmwareDevice::setFile(const std::string& name, Bytes content) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[name] = std::move(content);
}

// Packet numbers in the knobs count from this object's first packet, not from this call.
void FirmwareDevice::setKnobs(const Knobs& knobs) {
  std::lock_guard<std::mutex> lock(mutex_);
  knobs_ = knobs;
}

bool FirmwareDevice::announce(const FakeDevice::Endpoint& updater) {
  return device_.sendTo(updater, {'T', 'F', 'W', 1});
}

bool FirmwareDevice::hasReceived(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = finished_.find(name);
  return found != finished_.end() && found->second;
}

// Also returns the part stored so far of an unfinished upload. An empty result can mean an unknown
// name or an empty file; `hasReceived` tells them apart.
Bytes FirmwareDevice::received(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = received_.find(name);
  return found == received_.end() ? Bytes() : found->second;
}

bool FirmwareDevice::waitReceived(const std::string& name, int limitMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before waiting, so an upload that has already finished returns at
  // once, and the end of another file's upload does not end the wait.
  return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
    const auto found = finished_.find(name);
    return found != finished_.end() && found->second;
  });
}

int FirmwareDevice::readRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readRequests_;
}

int FirmwareDevice::writeRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeRequests_;
}

int FirmwareDevice::packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

int FirmwareDevice::dataBlocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataBlocks_;
}

void FirmwareDevice::reply(const FakeDevice::Endpoint& to, const Bytes& packet) {
  if (knobs_.replyFromOtherPort) {
    other_->sendTo(to, packet);
  } else {
    device_.sendTo(to, packet);
  }
}

// Expects `mutex_` held and `sentIndex_` at least 1. The 16-bit `block` is only the number on the
// wire; the position comes from `sentIndex_`, which does not wrap.
void FirmwareDevice::sendBlock(const FakeDevice::Endpoint& to, std::uint16_t block) {
  Bytes packet;
  put16(packet, 3);
  put16(packet, block);
  // For a 1000-byte file, block 2 starts at 512 and carries 488 bytes. For 1024 bytes, block 3
  // starts at 1024 and is empty, which tells the client that the file has ended.
  const std::size_t offset = std::min(sentIndex_ * kBlock - kBlock, sending_.size());
  const std::size_t size = std::min(kBlock, sending_.size() - offset);
  packet.insert(packet.end(), sending_.begin() + static_cast<std::ptrdiff_t>(offset),
                sending_.begin() + static_cast<std::ptrdiff_t>(offset + size));
  reply(to, packet);
  if (knobs_.duplicateBlock != 0 && static_cast<std::size_t>(knobs_.duplicateBlock) == sentIndex_) {
    reply(to, packet);
  }
}

void FirmwareDevice::onPacket(const Bytes& packet, const FakeDevice::Endpoint& from) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbering starts at 1, so a knob of 0 matches no packet. Packets too short to parse take a
  // number too.
  const int number = ++packets_;
  if (packet.size() < 4) return;
  const std::uint16_t opcode = get16(packet, 0);
  // Requests count as seen also when the knobs leave them unanswered.
  if (opcode == 1) ++readRequests_;
  if (opcode == 2) ++writeRequests_;
  if (knobs_.silent || number == knobs_.dropPacket) return;
  if (number == knobs_.errorPacket) {
    // Ends the transfer, so its later blocks and acknowledgements are ignored.
    mode_ = Mode::idle;
    reply(from, errorPacket(0, "refused"));
    return;
  }
  if (opcode == 1 || opcode == 2) {
    const auto end = std::find(packet.begin() + 2, packet.end(), 0);
    name_.assign(packet.begin() + 2, end);
    if (opcode == 1) {
      const auto file = files_.find(name_);
      if (file == files_.end()) {
        mode_ = Mode::idle;
        reply(from, errorPacket(1, "File not found"));
        return;
      }
      mode_ = Mode::reading;
      // A copy, so `setFile` during the transfer does not change what is being sent.
      sending_ = file->second;
      sentIndex_ = 1;
      block_ = 1;
      sendBlock(from, block_);
    } else {
      mode_ = Mode::writing;
      received_[name_].clear();
      finished_[name_] = false;
      // Block 0 acknowledges the write request itself, so the first DATA block expected is 1.
      block_ = 0;
      Bytes ack;
      put16(ack, 4);
      put16(ack, 0);
      reply(from, ack);
    }
    return;
  }
  const std::uint16_t block = get16(packet, 2);
  if (opcode == 3 && mode_ == Mode::writing) {
    ++dataBlocks_;
    // The cast keeps the sum at 16 bits: after block 65535 comes 0, where a plain int would give
    // 65536 and never match.
    if (block == static_cast<std::uint16_t>(block_ + 1)) {
      std::vector<std::uint8_t>& file = received_[name_];
      file.insert(file.end(), packet.begin() + 4, packet.end());
      block_ = block;
      // A short block ends the upload; a file of an exact multiple of 512 bytes ends with an empty
      // one. The mode stays at writing, so a repeat of the last block is still acknowledged.
      if (packet.size() - 4 < kBlock) {
        finished_[name_] = true;
        changed_.notify_all();
      }
    } else if (block != block_) {
      return;  // neither the next block nor a repeat of the last one
    }
    // A repeated block is acknowledged again but not stored twice, which lets a client go on after
    // losing the first acknowledgement.
    Bytes ack;
    put16(ack, 4);
    put16(ack, block);
    reply(from, ack);
    return;
  }
  if (opcode == 4 && mode_ == Mode::reading) {
    // True once the short final block is out. With 1000 bytes, block 2 gives 1024 > 1000; with
    // 1024 bytes, block 2 gives 1024 > 1024, which is false, so an empty block 3 follows.
    const bool lastSent = sentIndex_ * kBlock > sending_.size();
    if (block == block_) {
      if (lastSent) {
        mode_ = Mode::idle;
        return;
      }
      ++sentIndex_;
      block_ = static_cast<std::uint16_t>(block_ + 1);
      sendBlock(from, block_);
    } else if (block == static_cast<std::uint16_t>(block_ - 1)) {
      sendBlock(from, block_);  // our block was lost: again
    }
  }
}

}  // namespace tarvo::testing
