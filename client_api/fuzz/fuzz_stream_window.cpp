// Fuzzes the stream window header parser over any bytes: a header it accepts encodes back to
// the bytes it was read from (its length by type), and the reset answer to it encodes to 14
// bytes with the numbers swapped.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/streaming/utarvo_stream.h"
#include "util/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  stream_window_header h;
  if (!tarvo_stream_tcb_read_window(data, size, h)) return 0;
  std::uint8_t out[kStreamSynHeaderSize];
  OBuffer buffer(out, sizeof out);
  if (!tarvo_stream_tcb_encode_header(h, buffer)) abort();
  std::size_t expected = kStreamHeaderSize;
  if (h.type == STREAM_TYPE_ACK) expected = kStreamAckHeaderSize;
  if ((h.type & 0x80) != 0) expected = kStreamSynHeaderSize;
  if (buffer.used() != expected || expected > size) abort();
  // Only the two option flag bits are kept; the rest of the bytes come back as they were.
  std::uint8_t original[kStreamSynHeaderSize];
  std::memcpy(original, data, expected);
  if (expected == kStreamSynHeaderSize) {
    original[14] = 0;
    original[15] &= 0x3;
  }
  if (std::memcmp(original, out, expected) != 0) abort();

  const stream_window_header reply = tarvo_stream_tcb_make_reset_reply(h);
  OBuffer replyBuffer(out, sizeof out);
  if (!tarvo_stream_tcb_encode_header(reply, replyBuffer) || replyBuffer.used() != 14) abort();
  if (reply.seq != h.ack || reply.ack != h.seq + 1 || reply.type != STREAM_TYPE_RST) abort();
  return 0;
}
