// Fuzzes the TFTP client's reply handling: the input is a download or an upload and the
// datagrams the "device" answers with, in order, each from the server's port or another one.
// No crash and no access outside the buffers; a download never reports more bytes than its
// buffer holds, and an upload sends only the caller's bytes, in order, 512 at most a block.
//
// Input: byte 0 bit 0 = upload, bits 1-7 = the download buffer's size / 64; then datagrams as
// [length high, length low (cut to 1600), flags (bit 0: from another port)] and the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "app/client/impl/firmware/tftp_client.h"
#include "base/log.h"

namespace {

using boost::asio::ip::address_v4;
using Bytes = std::vector<std::uint8_t>;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Datagram {
  Bytes bytes;
  bool otherPort;
};

class ScriptedSocket : public tarvo::TftpSocket {
 public:
  explicit ScriptedSocket(std::deque<Datagram> script) : script_(std::move(script)) {}
  tarvo::TftpClient* client = nullptr;
  std::vector<Bytes> sent;

  bool sendTo(const std::uint8_t* data, std::size_t size, const address_v4&,
              std::uint16_t) override {
    sent.emplace_back(data, data + size);
    return true;
  }
  Wait receiveFrom(std::uint8_t* buffer, std::size_t capacity, std::size_t& length,
                   address_v4& address, std::uint16_t& port, int) override {
    if (script_.empty()) {
      client->abort();  // the device has nothing more to say: end the transfer now
      return Wait::woken;
    }
    const Datagram next = std::move(script_.front());
    script_.pop_front();
    length = std::min(capacity, next.bytes.size());
    if (length > 0) std::memcpy(buffer, next.bytes.data(), length);
    address = address_v4::loopback();
    port = next.otherPort ? 1069 : 69;
    return Wait::datagram;
  }
  void wake() override {}
  void clearWake() override {}

 private:
  std::deque<Datagram> script_;
};

}  // namespace

// The client's warning lines would keep log entries across runs and make every run a leak
// check; they tell the fuzzer nothing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::logSetEnabled(false, "*.all", __FILE__, __LINE__);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool upload = (data[0] & 1) != 0;
  const std::size_t bufferSize = static_cast<std::size_t>(data[0] >> 1) * 64;
  std::deque<Datagram> script;
  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::size_t length = std::min<std::size_t>((data[at] << 8 | data[at + 1]), 1600);
    const bool otherPort = (data[at + 2] & 1) != 0;
    at += 3;
    const std::size_t taken = std::min(length, size - at);
    script.push_back({Bytes(data + at, data + at + taken), otherPort});
    at += taken;
  }
  auto owned = std::make_unique<ScriptedSocket>(std::move(script));
  ScriptedSocket* socket = owned.get();
  tarvo::TftpClient client(std::move(owned), address_v4::loopback());
  socket->client = &client;
  if (upload) {
    const Bytes content = Bytes(data, data + size);
    client.upload(content.data(), static_cast<std::uint32_t>(content.size()), "app.bin");
    std::size_t offset = 0;
    for (std::size_t i = 1; i < socket->sent.size(); ++i) {  // after the write request
      const Bytes& packet = socket->sent[i];
      check(packet.size() >= 4 && packet.size() <= 4 + 512 && packet[1] == 3);
      const std::size_t payload = packet.size() - 4;
      if (packet[2] == socket->sent[i - 1][2] && packet[3] == socket->sent[i - 1][3]) {
        continue;  // the same block again
      }
      check(offset + payload <= content.size());
      check(std::memcmp(packet.data() + 4, content.data() + offset, payload) == 0);
      offset += payload;
    }
  } else {
    Bytes buffer(bufferSize);
    std::size_t length = 0;
    const bool ok = client.download("system.bin", buffer.data(), buffer.size(), length);
    check(length <= buffer.size());
    if (ok) check(!socket->sent.empty());
  }
  return 0;
}
