// Fuzzes the stream window engine as a device drives it: the input picks a starting state
// (reached through a real handshake and close with fixed segments) and then a sequence of
// operations: decoded segments of any type with any numbers, data lengths and up to four
// selective acknowledgement pairs; ticks with the clock moved; writes, reads, close, abort and
// refused sends. After every operation the engine's transmit order xmitFirst <= xmitLastSent <=
// xmitSeq must hold, the retransmission count must match the marked slots, a segment the state
// cannot use must change nothing (but the window field of an ACK), and every byte read must be
// the byte first stored for its sequence number.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "comm/streaming/utarvo_stream.h"
#include "streaming/stream_harness.h"

namespace {

using namespace tarvo;
using tarvo::testing::StreamHarness;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Run {
  StreamHarness& h;
  tcb& t;
  // The bytes first stored for each received sequence number.
  std::map<std::uint32_t, std::vector<std::uint8_t>> stored;

  stream_window_header segment(std::uint8_t type, std::uint32_t seq, std::uint32_t ack) {
    stream_window_header s;
    s.type = type;
    s.idCP = t.idCP;
    s.idSP = t.idSP;
    s.seq = seq;
    s.ack = ack;
    s.window = 1000;
    s.options.recvPacketSize = 64;
    s.options.recvWinSize = 8;
    s.options.xmitPacketSize = 64;
    s.options.xmitWinSize = 8;
    s.options.maxRetrans = 12;
    s.options.timeoutMsec = 1000;
    s.options.WSRF = 1;
    s.options.SACK = 1;
    return s;
  }

  void feed(const stream_window_header& s, const std::vector<std::uint8_t>& data,
            const std::vector<stream_sack_pair>& pairs) {
    const bool isData = !data.empty() && t.recvBuffers != nullptr;
    const std::uint32_t receivedBefore = t.bytesReceived;
    alignas(tcb) unsigned char before[sizeof(tcb)];
    std::memcpy(before, &t, sizeof before);
    const std::size_t linesBefore = h.logLines.size();
    utarvo_stream_handle_window(&t, s, data.empty() ? nullptr : data.data(), data.size(),
                                pairs.empty() ? nullptr : pairs.data(), pairs.size());
    bool unhandled = false;
    for (std::size_t i = linesBefore; i < h.logLines.size(); ++i) {
      if (h.logLines[i].second.find("could not handle window") != std::string::npos)
        unhandled = true;
    }
    if (unhandled && s.type != STREAM_TYPE_ACK && std::memcmp(before, &t, sizeof before) != 0) {
      abort();
    }
    if (isData && t.bytesReceived != receivedBefore) {
      if (stored.count(s.seq) != 0) abort();  // stored twice
      stored[s.seq] = data;
    }
    h.logLines.clear();
  }

  void read(std::size_t size) {
    for (std::size_t guard = 0; guard < 64 && size > 0; ++guard) {
      const std::uint32_t seq = t.recvNext;
      const std::uint16_t consumed =
          t.recvBuffers != nullptr ? t.recvBuffers[seq % t.cfg.recvWinSize].consumed : 0;
      const std::uint8_t* span = nullptr;
      int error = 0;
      const std::size_t n = utarvo_stream_read(&t, &span, &error);
      if (error != 0 || n == 0) return;
      auto it = stored.find(seq);
      if (it == stored.end() || consumed + n != it->second.size() ||
          std::memcmp(span, it->second.data() + consumed, n) != 0) {
        abort();
      }
      const std::size_t take = n < size ? n : size;
      if (!tarvo_stream_tcb_ack_read(&t, span, take)) abort();
      size -= take;
    }
  }

  void check() const {
    if (!(t.xmitFirst <= t.xmitLastSent && t.xmitLastSent <= t.xmitSeq)) abort();
    if (t.xmitBuffers == nullptr) return;
    std::int32_t marked = 0;
    for (std::uint32_t i = 0; i < t.cfg.xmitWinSize; ++i) marked += t.xmitBuffers[i].retransFlag;
    if (marked != t.retransPending) abort();
  }
};

// Brings endpoint 0 into a state with fixed segments (the engine as initiator unless noted).
void reach(Run& r, int state) {
  StreamHarness& h = r.h;
  auto open = [&] {
    h.open();
    h.tick(0);
    r.feed(r.segment(STREAM_TYPE_SYN_ACK, 30, 11), {}, {});
  };
  auto finSent = [&] {
    open();
    utarvo_stream_close(&r.t);
    h.tick(0);
  };
  switch (state) {
    case wIDLE:
      break;
    case wSYN_SENT:
      h.open();
      h.tick(0);
      break;
    case wSYN_RCVD:
      r.feed(r.segment(STREAM_TYPE_SYN, 10, 0), {}, {});
      h.tick(0);
      break;
    case wOPEN:
      open();
      break;
    case wFIN_WAIT_1:
      finSent();
      break;
    case wFIN_WAIT_2:
      finSent();
      r.feed(r.segment(STREAM_TYPE_ACK, 30, 12), {}, {});
      break;
    case wCLOSING:
      finSent();
      r.feed(r.segment(STREAM_TYPE_FIN_ACK, 30, 11), {}, {});
      break;
    case wTIME_WAIT:
      finSent();
      r.feed(r.segment(STREAM_TYPE_FIN_ACK, 30, 12), {}, {});
      break;
    case wCLOSE_WAIT:
      open();
      r.feed(r.segment(STREAM_TYPE_FIN_ACK, 30, 11), {}, {});
      break;
    case wLAST_ACK:
      open();
      r.feed(r.segment(STREAM_TYPE_FIN_ACK, 30, 11), {}, {});
      utarvo_stream_close(&r.t);
      h.tick(0);
      break;
    case wCLOSED:
      open();
      utarvo_stream_close(&r.t);
      h.tick(0);
      r.feed(r.segment(STREAM_TYPE_FIN_ACK, 30, 12), {}, {});
      h.tick(0);
      break;
    default:
      open();
      utarvo_stream_abort(&r.t);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t setup = in.u8();
  StreamHarness::Options options;
  options.connected = false;
  options.logMask = UTARVO_LOG_ERROR;
  options.configA = tarvo::testing::defaultStreamConfig();
  if ((setup & 0x80) == 0) {
    options.configA.recvPacketSize = options.configA.xmitPacketSize = 64;
    options.configA.recvWinSize = options.configA.xmitWinSize = 8;
  }
  StreamHarness h(options);
  Run r{h, h.a().t, {}};
  h.a().autoRead = false;
  reach(r, (setup & 0x7F) % 12);
  r.check();

  static const std::uint8_t kTypes[] = {STREAM_TYPE_ACK, STREAM_TYPE_ACK,     STREAM_TYPE_FIN_ACK,
                                        STREAM_TYPE_SYN, STREAM_TYPE_SYN_ACK, STREAM_TYPE_RST};
  std::vector<std::uint8_t> payload(4096);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  for (int ops = 0; ops < 256 && !in.empty(); ++ops) {
    const std::uint8_t op = in.u8();
    switch (op % 8) {
      case 0:
      case 1: {  // a segment
        const std::uint8_t pick = in.u8();
        const std::uint8_t type = pick < 6 * 40 ? kTypes[pick % 6] : in.u8();
        const std::uint8_t form = in.u8();
        const std::uint32_t seq =
            (form & 1) != 0 ? in.u32() : r.t.recvNext + static_cast<std::int8_t>(in.u8());
        const std::uint32_t ack =
            (form & 2) != 0 ? in.u32() : r.t.xmitFirst + static_cast<std::int8_t>(in.u8());
        stream_window_header s = r.segment(type, seq, ack);
        s.window = (form & 4) != 0 ? in.u16() : static_cast<std::uint16_t>(in.u8());
        if ((form & 8) != 0) {
          s.options.recvPacketSize = in.u16();
          s.options.recvWinSize = in.u16() % 64;
          s.options.xmitPacketSize = in.u16();
          s.options.xmitWinSize = in.u16() % 64;
          s.options.WSRF = in.u8() & 1;
          s.options.SACK = in.u8() & 1;
        }
        const std::size_t length = (form & 16) != 0 ? (in.u8() * 17u) % 1500 : 0;
        // The data of a sequence number is always the same bytes, or the engine would keep
        // only its first copy (and log the difference): vary it only on request.
        std::vector<std::uint8_t> bytes(length);
        const std::size_t offset = (form & 32) != 0 ? in.u8() : (seq * 13u) % 256;
        for (std::size_t i = 0; i < length; ++i) bytes[i] = payload[(offset + i) % payload.size()];
        std::vector<stream_sack_pair> pairs;
        const int count = (form >> 6) + ((op & 0x80) != 0 ? 1 : 0);
        for (int i = 0; i < count && i < 4; ++i) {
          const std::uint32_t start = r.t.xmitFirst + static_cast<std::int8_t>(in.u8());
          pairs.emplace_back(start, start + in.u8() % 16);
        }
        r.feed(s, bytes, pairs);
        break;
      }
      case 2: {  // time passes and the timer fires
        h.setClock(h.now() + in.u16());
        h.tick(0, (op & 0x10) != 0, (op & 0x20) != 0);
        break;
      }
      case 3: {  // the user writes
        int error = 0;
        const std::size_t n = in.u16() % payload.size();
        utarvo_stream_write(&r.t, payload.data(), n, &error);
        break;
      }
      case 4:
        r.read(in.u8() + 1u);
        break;
      case 5:
        if ((op & 0x30) == 0x30) {
          utarvo_stream_abort(&r.t);
        } else {
          utarvo_stream_close(&r.t);
        }
        break;
      case 6:
        h.a().refuseSends = !h.a().refuseSends;
        break;
      default: {  // a read into a buffer hands out the stored bytes from where the reader stood
        std::uint8_t buffer[300];
        int error = 0;
        const std::uint32_t seq = r.t.recvNext;
        const std::size_t consumed =
            r.t.recvBuffers != nullptr ? r.t.recvBuffers[seq % r.t.cfg.recvWinSize].consumed : 0;
        const std::size_t n = utarvo_stream_read_into(&r.t, buffer, 1 + in.u8(), &error);
        if (n == 0) break;
        std::vector<std::uint8_t> expected;
        for (std::uint32_t s = seq; expected.size() < consumed + n; ++s) {
          auto it = r.stored.find(s);
          if (it == r.stored.end()) abort();
          expected.insert(expected.end(), it->second.begin(), it->second.end());
        }
        if (std::memcmp(buffer, expected.data() + consumed, n) != 0) abort();
        break;
      }
    }
    r.check();
  }
  return 0;
}
