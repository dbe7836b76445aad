// Data transfer of the stream window engine: queuing, sending and resending, cumulative and
// selective acknowledgement, round-trip estimate, congestion window, storing and reading.
#include <algorithm>
#include <cstring>

#include "base/log_rate_limit.h"
#include "comm/streaming/utarvo_stream.h"
#include "comm/streaming/utarvo_stream_glue.h"

namespace tarvo {
namespace {

constexpr std::uint32_t kOneMiB = 0x100000;
// The congestion window is a fixed-point number with whole segments in the upper 16 bits, so this
// is one segment; tarvo_stream_tcb_cwnd_segments shifts the fraction away.
constexpr std::int32_t kSegment = 0x10000;

// Slots are rings indexed by sequence number modulo the window size. Numbers a full window apart
// share a slot, so both sides must keep their live range within one window; tarvo_stream_tcb_write
// and tarvo_stream_tcb_accept_segment enforce that.
x_buffer& xslot(tcb* t, std::uint32_t seq) { return t->xmitBuffers[seq % t->cfg.xmitWinSize]; }
r_buffer& rslot(tcb* t, std::uint32_t seq) { return t->recvBuffers[seq % t->cfg.recvWinSize]; }

// The size decides whether a slot is occupied: tarvo_stream_tcb_ack_read sets it to 0 but leaves
// seq and the bytes behind, so seq alone would match a segment already consumed.
bool present(const r_buffer& b, std::uint32_t seq) { return b.size > 0 && b.seq == seq; }

// The sum is done in unsigned arithmetic because signed overflow would be undefined behaviour.
void addCwnd(tcb* t, std::int64_t delta) {
  t->cwnd = static_cast<std::int32_t>(static_cast<std::uint32_t>(t->cwnd) +
                                      static_cast<std::uint32_t>(delta));
}

std::uint16_t cappedRto(const tcb* t, std::uint32_t value) {
  std::uint32_t cap = t->maxRetransmissionTime;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::min(value, cap), 0xFFFF));
}

// Keeps retransPending equal to the number of slots with retransFlag set, which is why marking
// twice must not count twice. Whoever clears the flag has to lower the count as well.
void markForRetransmission(tcb* t, x_buffer& b) {
  if (b.retransFlag != 0) return;
  b.retransFlag = 1;
  t->retransPending += 1;
}

// Counts a later acknowledgement against an older outstanding segment; the second one marks it.
void countAckAfter(tcb* t, x_buffer& b) {
  b.ackAfter += 1;
  // Compares for exactly 2, so a third or later acknowledgement does not mark the segment again;
  // resendMarked sets the count back to 0 when the segment goes out anew.
  if (b.ackAfter != 2) return;
  tarvo_stream_tcb_enter_fast_recovery(t);
  t->fastRetransmits += 1;
  markForRetransmission(t, b);
}

// Steps recvTop over every in-order segment held, and over the peer's FIN once it is reached.
void advanceTop(tcb* t) {
  // With segments 5 and 6 held, finSeq 7 and recvTop 5, the loop steps to 7 and the FIN check then
  // to 8. A gap stops it at once, leaving recvTop on the first segment not held.
  for (std::uint32_t guard = 0; guard <= t->cfg.recvWinSize; ++guard) {
    if (present(rslot(t, t->recvTop), t->recvTop)) {
      t->recvTop += 1;
      t->events |= STREAM_EVENT_DATA_READY;
      continue;
    }
    // The FIN occupies one sequence number but no slot, so it has to be stepped over separately. A
    // finSeq of 0 means no FIN is known.
    if (t->finSeq != 0 && t->recvTop == static_cast<std::uint32_t>(t->finSeq)) t->recvTop += 1;
    break;
  }
}

void sampleRtt(tcb* t, const x_buffer& b) {
  const std::uint32_t r = static_cast<std::uint32_t>(utarvo_stream_now_ms() - b.sentStamp);
  // The first sample has no history to smooth against, so it sets the estimate directly and takes
  // half of itself as the variation.
  if (t->firstRtt != 0) {
    t->srtt = r;
    t->rttVar = r / 2;
    t->firstRtt = 0;
  } else {
    const std::uint32_t diff = t->srtt > r ? t->srtt - r : r - t->srtt;
    // The variation is updated before srtt because diff is measured against the old estimate. With
    // srtt 100, rttVar 50 and a sample of 180, diff is 80, rttVar becomes 57 and srtt 110.
    t->rttVar = (diff + 3 * t->rttVar) / 4;
    t->srtt = (7 * t->srtt + r) / 8;
  }
  tarvo_stream_tcb_stat_add(t->rttStats, r);
  const std::uint32_t base = std::min<std::uint32_t>(t->srtt + 4 * t->rttVar, 0xFFFF);
  UTARVO_LOG(UTARVO_LOG_TRACE, "packet time %u, tcb->srtt %u, tcb->rttVar %u, tcb->rto %u", r,
             t->srtt, t->rttVar, base);
  // The timeout is the estimate plus four variations plus a fixed 500 ms, then capped: srtt 110
  // and rttVar 57 give 338 and so 838, if the cap allows it.
  t->rto = cappedRto(t, base + 500);
}

// Works on a credit: tarvo_stream_tcb_send_data takes one segment off cwnd for each data segment
// sent, and each acknowledged one gives it back here. Anything beyond one segment is real growth.
void growCwnd(tcb* t, std::uint32_t ix) {
  // Recovery ends when the oldest outstanding segment itself is acknowledged; selective
  // acknowledgements of later ones leave it on. It relies on the caller not having moved xmitFirst
  // yet.
  if (t->fastRecovery != 0 && ix == t->xmitFirst) t->fastRecovery = 0;
  if (t->fastRecovery != 0) {
    addCwnd(t, kSegment);
  } else if (t->flightSize < t->ssThreshold) {
    UTARVO_LOG(UTARVO_LOG_TRACE, "slow starting! %u", static_cast<unsigned>(t->flightSize));
    // One segment replaces the credit spent on sending and the second widens the window, which
    // roughly doubles it per round trip.
    addCwnd(t, 2 * kSegment);
  } else {
    addCwnd(t, kSegment + (t->flightSize == 1 ? 1 : 0));
  }
  // advertisedWindow is a sequence number, not a size, so the difference to xmitFirst is how many
  // segments the peer has room for. The comparison is signed 64-bit so that a negative cwnd does
  // not look huge.
  const std::uint32_t room = t->advertisedWindow - t->xmitFirst;
  if (static_cast<std::int64_t>(t->cwnd >> 16) > static_cast<std::int64_t>(room)) {
    t->cwnd = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(room))
                                        << 16);
  }
  tarvo_stream_tcb_stat_add(t->cwndStats,
                            static_cast<std::uint32_t>(tarvo_stream_tcb_cwnd_segments(t)));
}

// Restarts from a small window, lengthens the timeout and marks what is outstanding. It sends no
// data itself; tarvo_stream_tcb_data_tick goes on to do that, unless the stream was aborted here.
void dataTimeout(tcb* t) {
  UTARVO_LOG(UTARVO_LOG_TRACE, "utarvo_stream_congestion_control_timeout");
  t->ssThreshold = t->cfg.xmitWinSize;
  // Four segments in the fixed-point form.
  t->cwnd = 0x40000;
  // Each timeout in a row makes the next wait half as long again, for example 1000, 1500, 2250,
  // until the cap holds it. A new round-trip sample replaces the grown value.
  t->rto = cappedRto(t, static_cast<std::uint32_t>(t->rto) + t->rto / 2);
  t->timeouts += 1;
  const x_buffer& first = xslot(t, t->xmitFirst);
  UTARVO_LOG(UTARVO_LOG_TRACE, "timeout, nretrans: %u, seq: %u", first.nRetrans, first.seq);
  // nRetrans counts successful resends, so with maxRetrans 5 the stream is given up at the timeout
  // that follows the sixth resend. Returning here keeps the timer and the marks untouched on a
  // dead stream.
  if (first.nRetrans > t->cfg.maxRetrans) {
    UTARVO_LOG(UTARVO_LOG_ERROR,
               "The stream has closed due to too many retransmissions of segment %u", first.seq);
    tarvo_stream_tcb_send_reset(t);
    tarvo_stream_tcb_set_state(t, wCLOSED_ABORTED);
    return;
  }
  UTARVO_LOG(UTARVO_LOG_TRACE, "%s, ssthres: %u, cwnd: %u, srtt: %u, rttVar: %u",
             "Stream data timeout:", static_cast<unsigned>(t->ssThreshold),
             static_cast<unsigned>(t->cwnd), t->srtt, t->rttVar);
  utarvo_stream_stamp_set(t->dataTimer, t->rto);
  for (std::uint32_t i = t->xmitFirst; i < t->xmitLastSent; ++i) {
    x_buffer& b = xslot(t, i);
    // Segments inside the range that were selectively acknowledged are already B_IDLE and must not
    // be sent again, as their data block is freed.
    if (b.xstate == B_SENT) markForRetransmission(t, b);
  }
}

// Lost segments take the credit before new ones: fresh data is tried only once nothing marked is
// left or the whole sent range was scanned. When the credit runs out first, new data could not go
// either.
void resendMarked(tcb* t) {
  for (std::uint32_t i = t->xmitFirst;; ++i) {
    if (t->retransPending == 0 || i >= t->xmitLastSent) {
      tarvo_stream_tcb_check_xmit(t);
      return;
    }
    if (tarvo_stream_tcb_cwnd_segments(t) == 0) return;
    x_buffer& b = xslot(t, i);
    if (b.retransFlag == 0 || b.xstate != B_SENT) continue;
    // Raised before the send so that the attempt is passed on with its own number, and taken back
    // on failure so that a send that never left does not count towards maxRetrans. The flag stays
    // set, so a later tick tries again.
    b.nRetrans += 1;
    if (!tarvo_stream_tcb_send_data(t, b.seq, b.data, b.size, b.nRetrans,
                                    static_cast<int>(i % t->cfg.xmitWinSize))) {
      b.nRetrans -= 1;
      return;
    }
    t->retransmissions += 1;
    b.retransFlag = 0;
    t->retransPending -= 1;
    // The new stamp and the cleared count restart loss detection for this copy: only segments sent
    // after it can count against it in tarvo_stream_tcb_ack_range.
    b.sentStamp = utarvo_stream_now_ms();
    b.ackAfter = 0;
  }
}

}  // namespace

// Rounds down to whole segments that may be sent now: 0x2FFFF gives 2, and a negative credit gives
// 0, so callers can test for 0 and cast to unsigned.
std::int32_t tarvo_stream_tcb_cwnd_segments(const tcb* t) {
  const std::int32_t segments = t->cwnd >> 16;
  return segments > 0 ? segments : 0;
}

template <class Stat, class Value>
static void statAdd(Stat& s, Value v) {
  // Both limits at 0 stand for "no sample yet"; without this the minimum would stay at 0 for good.
  if (s.min == 0 && s.max == 0) s.min = s.max = v;
  if (v < s.min) s.min = v;
  if (v > s.max) s.max = v;
  // Halving sum and count together keeps their quotient, the average, nearly unchanged while
  // making room before the addition. Older samples lose weight as a result.
  if (s.sum > 0x80000000u || s.count == 0xFFFFFFFFu) {
    s.sum /= 2;
    s.count /= 2;
  }
  s.count += 1;
  s.sum += v;
}

void tarvo_stream_tcb_stat_add(stream_stat32& s, std::uint32_t v) { statAdd(s, v); }
void tarvo_stream_tcb_stat_add(stream_stat16& s, std::uint16_t v) { statAdd(s, v); }

// --- Writing and sending ---

std::size_t utarvo_stream_write(tcb* t, const std::uint8_t* data, std::size_t length, int* error) {
  t->writeCalls += 1;
  UTARVO_LOG(UTARVO_LOG_TRACE, "write size=%zu", length);
  if (!utarvo_stream_can_write(t)) {
    if (error != nullptr) *error = STREAM_ERROR_READ_WRITE;
    return 0;
  }
  // A result shorter than length, even 0, still comes with STREAM_ERROR_OK: the queue is full for
  // now and the caller has to offer the rest again.
  const std::size_t accepted = tarvo_stream_tcb_write(t, data, length);
  UTARVO_LOG_BUFFER(UTARVO_LOG_DUMP, data, accepted, "Wrote on stream size %zu", accepted);
  if (error != nullptr) *error = STREAM_ERROR_OK;
  return accepted;
}

// Cuts the data into segments of at most xmitPacketSize and queues as many as the limits allow,
// then tries to send them. The result counts the bytes taken from the front of data, whether or
// not they were sent yet.
std::size_t tarvo_stream_tcb_write(tcb* t, const std::uint8_t* data, std::size_t length) {
  // Before the slot arrays exist, or with a packet size of 0, nothing can be queued.
  if (data == nullptr || length == 0 || t->xmitBuffers == nullptr || t->cfg.xmitPacketSize == 0) {
    return 0;
  }
  std::size_t queued = 0;
  while (length > 0) {
    // The first limit keeps the slot ring from overlapping: with xmitFirst 10 and a window of 64,
    // 73 is the last number that fits. The second is the peer's, also an absolute sequence number.
    if (t->xmitSeq >= t->xmitFirst + t->cfg.xmitWinSize || t->xmitSeq >= t->advertisedWindow) {
      break;
    }
    const std::uint32_t notSent = t->xmitSeq - t->xmitLastSent;
    // Bounds the backlog of queued but unsent segments by the credit. Because the test is "greater
    // than", one segment can still be queued at zero credit: 0 > 0 is false, and the next round
    // stops at 1 > 0.
    if (notSent > static_cast<std::uint32_t>(tarvo_stream_tcb_cwnd_segments(t))) {
      UTARVO_LOG(UTARVO_LOG_TRACE, "Stream  does not accept more data notSent: %u, cwnd %u",
                 notSent, static_cast<unsigned>(t->cwnd));
      break;
    }
    const std::uint32_t ix = t->xmitSeq % t->cfg.xmitWinSize;
    x_buffer& b = t->xmitBuffers[ix];
    if (b.xstate != B_IDLE) {
      utarvo_stream_log_fatal(__FILE__, __LINE__, "xbuf->xstate != B_IDLE, xmitCount=%u finSent=%u",
                              t->xmitLastSent - t->xmitFirst, static_cast<unsigned>(t->finSent));
      // The old block and its share of retransPending have to be given up before the memset below
      // erases the only record of them.
      utarvo_stream_free(b.data);
      if (b.retransFlag != 0) t->retransPending -= 1;
    }
    std::memset(static_cast<void*>(&b), 0, sizeof b);
    const std::size_t size = std::min<std::size_t>(length, t->cfg.xmitPacketSize);
    UTARVO_LOG(UTARVO_LOG_TRACE, "-------- tarvo_stream_write %i bytes, seq=%i into ix=%i",
               static_cast<int>(size), static_cast<int>(t->xmitSeq), static_cast<int>(ix));
    // Each block has the full packet size even for a short last piece. The slot owns it until
    // tarvo_stream_tcb_ack_range frees it.
    auto* block = static_cast<std::uint8_t*>(utarvo_stream_malloc(t->cfg.xmitPacketSize));
    // Segments queued before the failure stay valid and are still sent below; xmitSeq has not
    // moved for this one, so no number is skipped.
    if (block == nullptr) {
      t->allocFailures += 1;
      t->allocFailed = 1;
      break;
    }
    std::memcpy(block, data, size);
    b.data = block;
    b.seq = t->xmitSeq;
    b.size = static_cast<std::uint16_t>(size);
    b.xstate = B_DATA;
    t->xmitSeq += 1;
    data += size;
    length -= size;
    queued += size;
    // Only the first segment in an empty window starts the timer. Restarting it for later ones
    // would keep putting off the timeout of the oldest.
    if (t->xmitSeq - t->xmitFirst == 1) {
      UTARVO_LOG(UTARVO_LOG_TRACE, "restart retransmission timer %u", t->rto);
      utarvo_stream_stamp_set(t->dataTimer, t->rto);
    }
  }
  if (queued > 0) {
    UTARVO_LOG(UTARVO_LOG_TRACE, "-------- tarvo_stream_write calls tarvo_stream_tcb_check_xmit");
    tarvo_stream_tcb_check_xmit(t);
  }
  t->bytesWritten += static_cast<std::uint32_t>(queued);
  // 0 means not reached yet, so the time is taken once, by the write that crosses the mark.
  if (t->msTo1MiBWritten == 0 && t->bytesWritten >= kOneMiB) {
    t->msTo1MiBWritten = static_cast<std::uint32_t>(utarvo_stream_now_ms() - t->created);
  }
  return queued;
}

// First transmissions go strictly in sequence order: the loop starts at xmitLastSent, which is one
// past the last segment sent, and stops at the first obstacle. What remains keeps state B_DATA and
// is picked up by the next call.
void tarvo_stream_tcb_check_xmit(tcb* t) {
  if (t->xmitBuffers == nullptr) return;
  for (std::uint32_t i = t->xmitLastSent; i < t->xmitSeq; ++i) {
    const int ix = static_cast<int>(i % t->cfg.xmitWinSize);
    x_buffer& b = t->xmitBuffers[ix];
    if (b.xstate != B_DATA) break;
    if (tarvo_stream_tcb_cwnd_segments(t) == 0) {
      UTARVO_LOG(UTARVO_LOG_TRACE, "Congestion control limits data sending");
      break;
    }
    if (!tarvo_stream_tcb_send_data(t, b.seq, b.data, b.size, b.nRetrans, ix)) {
      UTARVO_LOG(UTARVO_LOG_TRACE, "Cannot send data, probably because of congestion.");
      break;
    }
    // The bookkeeping follows a successful send only, so flightSize and xmitLastSent do not count
    // a segment that never left.
    t->flightSize += 1;
    tarvo_stream_tcb_stat_add(t->flightSizeStats, t->flightSize);
    b.xstate = B_SENT;
    b.retransFlag = 0;
    b.ackAfter = 0;
    t->xmitLastSent = i + 1;
    b.sentStamp = utarvo_stream_now_ms();
  }
}

// Used for first sends, resends and bare acknowledgements (size 0). Each one carries the current
// list of segments held above the first gap.
bool tarvo_stream_tcb_send_data(tcb* t, std::uint32_t seq, const std::uint8_t* data,
                                std::size_t size, std::uint16_t isRetrans, int slot) {
  stream_sack_list sack;
  if (t->state > wSYN_RCVD && t->recvBuffers != nullptr && t->recvMax >= t->recvTop) {
    bool open = false;
    std::uint32_t end = 0;
    std::uint32_t s = t->recvMax;
    // Walks down from the highest segment held and turns each run into a half-open pair. With
    // recvTop 10 and 12, 13 and 15 held, it gives (15,16) and then (12,14). If there are too many
    // runs, the lowest are the ones left out.
    for (std::uint32_t steps = 0; steps < t->cfg.recvWinSize; ++steps, --s) {
      const bool here = present(rslot(t, s), s);
      if (here && !open) {
        open = true;
        end = s + 1;
      } else if (!here && open) {
        open = false;
        if (sack.count < kStreamMaxSackPairs) {
          UTARVO_LOG(UTARVO_LOG_TRACE, "inserting sack pair (%u,%u)", s + 1, end);
          sack.pairs[sack.count++] = {s + 1, end};
        } else {
          UTARVO_LOG(UTARVO_LOG_TRACE, "sack pair (%u,%u) left out", s + 1, end);
        }
      }
      // advanceTop leaves recvTop on a segment that is not held, so the last run has been closed
      // by the time the walk gets here.
      if (s == t->recvTop) break;
    }
  }
  if (!utarvo_stream_send_window(t, STREAM_TYPE_ACK, seq, nullptr, 0, data, size, sack)) {
    UTARVO_LOG(UTARVO_LOG_TRACE, "Failed to send stream data packet!");
    return false;
  }
  // Only data that was really sent costs credit. Acknowledgements are free, so they can still go
  // out when the window is used up.
  if (size != 0) addCwnd(t, -kSegment);
  UTARVO_LOG(UTARVO_LOG_DEBUG,
             "%u <-- [%u,%u] DATA(isRetrans: %u), %u bytes from ix=%i (xmitFirst/Count/flightSize "
             "= %u/%u/%u), advertisedWindow %u",
             t->tag, seq, utarvo_stream_ack_number(t), isRetrans, static_cast<unsigned>(size), slot,
             t->xmitFirst, t->xmitLastSent - t->xmitFirst, t->flightSize,
             static_cast<unsigned>(utarvo_stream_advertised_window(t)));
  return true;
}

void tarvo_stream_tcb_data_tick(tcb* t, bool timerFired) {
  if (t->xmitBuffers == nullptr) return;
  // The timer matters only while something sent is unacknowledged; segments that are merely queued
  // have nothing to resend.
  if (timerFired && t->xmitFirst < t->xmitLastSent && utarvo_stream_stamp_expired(t->dataTimer)) {
    dataTimeout(t);
    if (t->state == wCLOSED_ABORTED) return;
  }
  const x_buffer& first = xslot(t, t->xmitFirst);
  // Marked segments are resent only if the oldest one is outstanding and utarvo_stream_is_reliable
  // returns false; in the other cases only new data is tried.
  if (first.xstate != B_SENT || utarvo_stream_is_reliable(t) || t->retransPending == 0) {
    tarvo_stream_tcb_check_xmit(t);
    return;
  }
  resendMarked(t);
}

void tarvo_stream_tcb_ack_tick(tcb* t, bool forceAck) {
  // Both values are kept from before the send, so the check afterwards still tells a repeated
  // acknowledgement from a new one.
  const std::int32_t a = t->ackSent;
  const std::uint32_t top = t->recvTop;
  // With WSRF set, an unchanged acknowledgement is repeated whenever its timer runs out, at most
  // maxRetrans times until a changed one resets the count.
  const bool extra = t->cfg.WSRF != 0 && t->extraAckCount < t->cfg.maxRetrans &&
                     utarvo_stream_stamp_expired(t->ackTimer);
  // Inequality is the signal that an acknowledgement is due. tarvo_stream_tcb_accept_segment
  // deliberately sets ackSent off recvTop to ask for one even when recvTop has not moved.
  if (static_cast<std::uint32_t>(a) == top && !forceAck && !extra) return;
  if (!tarvo_stream_tcb_send_data(t, t->xmitLastSent, nullptr, 0, 0, -1)) return;
  if (static_cast<std::uint32_t>(a) == top) {
    t->extraAckCount += 1;
    UTARVO_LOG(UTARVO_LOG_TRACE, "WSRF: EXTRA ACK (%i) %i", t->extraAckCount,
               static_cast<int>(t->recvNext));
  } else {
    t->extraAckCount = 0;
  }
}

// --- Receiving ---

void tarvo_stream_tcb_accept_segment(tcb* t, const stream_window_header& h,
                                     const std::uint8_t* data, std::size_t length,
                                     const stream_sack_pair* pairs, std::size_t pairCount) {
  UTARVO_LOG(UTARVO_LOG_TRACE, "Accept_xmit_seq, seq: %i, dlen %i ", static_cast<int>(h.seq),
             static_cast<int>(length));
  // A segment without data needs no slot, so it may also carry the number just past the window, as
  // a sender that has filled the window does.
  const std::uint32_t limit = t->cfg.recvWinSize + (length == 0 ? 1u : 0u);
  // Unsigned subtraction checks both ends at once. With recvNext 100 and a window of 64, data from
  // 100 to 163 passes; 98 wraps to a huge value, fails, and is then recognised as old because 100
  // - 98 is within the limit.
  if (h.seq - t->recvNext >= limit) {
    if (t->recvNext - h.seq <= limit) {
      UTARVO_LOG(UTARVO_LOG_DEBUG, "Data retransmission, seq: %i, expect: [%i..%i]",
                 static_cast<int>(h.seq), static_cast<int>(t->recvNext),
                 static_cast<int>(t->recvNext + limit - 1));
      // The peer resends because it missed the acknowledgement. This value lies below recvTop,
      // which makes tarvo_stream_tcb_ack_tick send it again; old segments without data ask for no
      // answer.
      if (length > 0) t->ackSent = static_cast<std::int32_t>(t->recvNext - 1);
    } else {
      // A peer can send any number of these: the line is rate-limited.
      static LogRateLimit badSeqLimit;
      std::uint64_t leftOut = 0;
      if (utarvo_stream_log_enabled(UTARVO_LOG_ERROR) && badSeqLimit.allow(leftOut)) {
        UTARVO_LOG(UTARVO_LOG_ERROR, "Bad seq: %u, expect: [%u..%u%s%s", h.seq, t->recvNext,
                   t->recvNext + limit, length > 0 ? "[" : "]",
                   LogRateLimit::leftOutText(leftOut).c_str());
      }
    }
    utarvo_stream_tick(t, false, false);
    return;
  }
  UTARVO_LOG(UTARVO_LOG_TRACE, "xmitLastSent %u xmitFirst %u", t->xmitLastSent, t->xmitFirst);
  UTARVO_LOG(UTARVO_LOG_TRACE, "current advertisedWindow %u advertised window from packet %u",
             t->advertisedWindow, h.ack + h.window);
  if (t->xmitFirst != t->xmitLastSent && t->xmitBuffers != nullptr) {
    x_buffer& first = xslot(t, t->xmitFirst);
    // A bare acknowledgement that repeats the current position hints that the oldest segment is
    // lost. Those with data or selective pairs are not counted here, nor is a segment that was
    // already resent.
    if (h.ack == t->xmitFirst && pairCount == 0 && length == 0 && first.xstate == B_SENT &&
        first.nRetrans == 0) {
      countAckAfter(t, first);
    }
    // The acknowledgement number is the next one the peer expects, so it is the exclusive end of
    // the range. An old number below xmitFirst is refused inside the call.
    if (tarvo_stream_tcb_ack_range(t, t->xmitFirst, h.ack)) t->events |= STREAM_EVENT_ACKED;
  }
  if (length > 0 && t->recvBuffers != nullptr) {
    if (length > t->cfg.recvPacketSize) {
      // It does not fit a receive slot: the data is dropped whole, the acknowledgement and
      // selective acknowledgement information above and below is still used.
      UTARVO_LOG(UTARVO_LOG_WARN, "Data segment seq %u of %u bytes exceeds the packet size %u",
                 h.seq, static_cast<unsigned>(length), t->cfg.recvPacketSize);
    } else {
      const std::uint32_t ix = h.seq % t->cfg.recvWinSize;
      r_buffer& slot = t->recvBuffers[ix];
      if (h.seq < t->recvNext) {
        UTARVO_LOG(UTARVO_LOG_DEBUG, "retransmission of %u which is consumed.", h.seq);
        t->consumedDuplicates += 1;
        if (slot.size != length || std::memcmp(slot.data, data, length) != 0) {
          UTARVO_LOG(UTARVO_LOG_DEBUG, "retransmitted data was wrong");
          UTARVO_LOG_BUFFER(UTARVO_LOG_DUMP, slot.data, slot.size, "data in window");
          UTARVO_LOG_BUFFER(UTARVO_LOG_DUMP, data, length, "data in retransmission");
        }
      } else if (slot.size > 0) {
        UTARVO_LOG(UTARVO_LOG_DEBUG, "Retransmission seq: %i", static_cast<int>(h.seq));
        // The copy stored first wins; a resent one that differs is logged but never overwrites
        // bytes that may already have been handed to the reader.
        if (slot.size != length) {
          UTARVO_LOG(UTARVO_LOG_WARN, "Retransmission seq %u size mismatch, got: %u expect: %u",
                     h.seq, static_cast<unsigned>(length), static_cast<unsigned>(slot.size));
        } else if (std::memcmp(slot.data, data, length) != 0) {
          UTARVO_LOG(UTARVO_LOG_WARN, "Retransmission seq %u data mismatch, size: %u expect %u",
                     h.seq, static_cast<unsigned>(length), slot.seq);
        }
      } else {
        UTARVO_LOG(UTARVO_LOG_DEBUG, "%u     Data=%i bytes, seq=%i inserted into slot=%i", t->tag,
                   static_cast<int>(length), static_cast<int>(h.seq), static_cast<int>(ix));
        t->bytesReceived += static_cast<std::uint32_t>(length);
        if (t->msTo1MiBReceived == 0 && t->bytesReceived >= kOneMiB) {
          t->msTo1MiBReceived = static_cast<std::uint32_t>(utarvo_stream_now_ms() - t->created);
        }
        std::memcpy(slot.data, data, length);
        slot.size = static_cast<std::uint16_t>(length);
        slot.consumed = 0;
        slot.seq = h.seq;
        t->recvMax = std::max(t->recvMax, h.seq);
      }
      // Makes ackSent differ from recvTop, so duplicates and out-of-order segments are answered
      // too. Those repeated answers are what lets the sender notice a loss.
      t->ackSent -= 1;
      advanceTop(t);
    }
  }
  bool acked = false;
  // Runs after the cumulative part has moved xmitFirst; pairs that start below it are then
  // ignored.
  for (std::size_t i = 0; i < pairCount; ++i) {
    if (tarvo_stream_tcb_ack_range(t, pairs[i].first, pairs[i].second)) acked = true;
  }
  if (acked) t->events |= STREAM_EVENT_ACKED;
  utarvo_stream_tick(t, false, false);
}

// Acknowledges the half-open range from ix to n and returns whether anything changed. Slots are
// released in any order, but xmitFirst moves only when the range reaches it.
bool tarvo_stream_tcb_ack_range(tcb* t, std::uint32_t ix, std::uint32_t n) {
  if (n < ix || ix < t->xmitFirst || t->xmitBuffers == nullptr) return false;
  UTARVO_LOG(UTARVO_LOG_TRACE, "%u acking: [%u..%u] xmitFirstSeq: %u", t->tag, ix, n, t->xmitFirst);
  bool acked = false;
  for (; ix < n; ++ix) {
    if (ix >= t->xmitLastSent) {
      UTARVO_LOG(UTARVO_LOG_ERROR, "trying to ack segment which has not been sent yet");
      break;
    }
    x_buffer& b = xslot(t, ix);
    // Measures only when exactly one segment, the oldest, is newly covered and was never resent;
    // after a resend it would be unclear which copy was answered.
    if (ix == t->xmitFirst && ix == n - 1 && b.xstate == B_SENT && b.nRetrans == 0) {
      sampleRtt(t, b);
    }
    if (b.xstate == B_SENT) {
      for (std::uint32_t i = t->xmitFirst; i < ix; ++i) {
        x_buffer& older = xslot(t, i);
        // Only segments sent before the acknowledged one count as overtaken. One that was resent
        // later has a newer stamp and gets its chance to arrive.
        if (older.xstate != B_SENT || older.sentStamp >= b.sentStamp) continue;
        UTARVO_LOG(UTARVO_LOG_TRACE,
                   "Increment ACK after for seq %i beacuse ack on %i was received",
                   static_cast<int>(i), static_cast<int>(ix));
        countAckAfter(t, older);
      }
      // Has to run before flightSize and xmitFirst change, since it compares against both.
      growCwnd(t, ix);
      UTARVO_LOG(UTARVO_LOG_TRACE, "adjusting cwnd: %u, ssThreshold: %u, flightSize %u",
                 static_cast<unsigned>(t->cwnd), static_cast<unsigned>(t->ssThreshold),
                 static_cast<unsigned>(t->flightSize));
      UTARVO_LOG(UTARVO_LOG_TRACE, "setting buffer %i for seq %i to IDLE",
                 static_cast<int>(ix % t->cfg.xmitWinSize), static_cast<int>(ix));
      if (t->flightSize > 0) t->flightSize -= 1;
      tarvo_stream_tcb_stat_add(t->flightSizeStats, t->flightSize);
      utarvo_stream_free(b.data);
      b.data = nullptr;
      b.xstate = B_IDLE;
      if (b.retransFlag != 0) {
        b.retransFlag = 0;
        t->retransPending -= 1;
      }
      acked = true;
    }
    // Also passes over slots that are already idle. With 5, 6 and 7 sent, the pair (6,8) frees 6
    // and 7 but leaves xmitFirst at 5; a later acknowledgement number of 8 frees 5 and walks
    // xmitFirst to 8.
    if (ix == t->xmitFirst) {
      UTARVO_LOG(UTARVO_LOG_TRACE, "ix == tcb->xmitFirst");
      t->xmitFirst += 1;
      utarvo_stream_stamp_set(t->dataTimer, t->rto);
      acked = true;
    }
  }
  return acked;
}

void tarvo_stream_tcb_enter_fast_recovery(tcb* t) {
  // One loss episode halves the threshold once; further overtaken segments change nothing until
  // growCwnd ends the recovery.
  if (t->fastRecovery != 0) return;
  // Half of what is in flight, but at least 2: 12 gives 6, while 3 gives 1 and is raised to 2.
  t->ssThreshold = static_cast<std::uint16_t>(t->flightSize / 2);
  if (t->ssThreshold <= 2) t->ssThreshold = 2;
  tarvo_stream_tcb_stat_add(t->ssThresholdStats, t->ssThreshold);
  t->fastRecovery = 1;
}

// --- Reading ---

namespace {

// A gracefully closed stream still hands out what arrived before the peer's FIN; an aborted
// one hands out nothing.
bool readable(tcb* t) {
  if (t->state == wCLOSED_ABORTED) return false;
  if (t->state != wCLOSED) return true;
  // Standing at the FIN counts as readable so that the reader is told about the end of the stream
  // before it sees the closed state.
  if (t->finSeq != 0 && t->recvNext == static_cast<std::uint32_t>(t->finSeq)) return true;
  if (t->recvBuffers == nullptr) return false;
  const r_buffer& b = rslot(t, t->recvNext);
  return present(b, t->recvNext) && b.consumed < b.size;
}

bool atFin(const tcb* t) {
  return t->finSeq != 0 && t->recvNext == static_cast<std::uint32_t>(t->finSeq);
}
bool pastFin(const tcb* t) {
  return t->finSeq != 0 && t->recvNext == static_cast<std::uint32_t>(t->finSeq) + 1;
}

}  // namespace

std::size_t utarvo_stream_read(tcb* t, const std::uint8_t** data, int* error) {
  t->readCalls += 1;
  return tarvo_stream_tcb_read_pointer(t, data, error);
}

// Hands out a pointer into the receive slot without copying. Nothing is consumed until
// tarvo_stream_tcb_ack_read, so a repeated call returns the same span; 0 bytes with
// STREAM_ERROR_OK means no data yet.
std::size_t tarvo_stream_tcb_read_pointer(tcb* t, const std::uint8_t** data, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  if (data != nullptr) *data = nullptr;
  if (!readable(t)) {
    *error = STREAM_ERROR_CLOSED;
    return 0;
  }
  if (atFin(t)) {
    // Steps over the FIN's own sequence number. Later reads of a stream that is still open then
    // take the pastFin branch and report the same error.
    t->recvNext += 1;
    *error = STREAM_ERROR_READ_WRITE;
    return 0;
  }
  if (pastFin(t)) {
    *error = STREAM_ERROR_READ_WRITE;
    return 0;
  }
  *error = STREAM_ERROR_OK;
  if (t->recvBuffers == nullptr) return 0;
  const std::uint32_t ix = t->recvNext % t->cfg.recvWinSize;
  const r_buffer& b = t->recvBuffers[ix];
  if (!present(b, t->recvNext) || b.consumed >= b.size) return 0;
  UTARVO_LOG(UTARVO_LOG_TRACE, "Retrieving data from slot=%i size=%i", static_cast<int>(ix),
             static_cast<int>(b.size));
  UTARVO_LOG_BUFFER(UTARVO_LOG_DUMP, b.data + b.consumed, b.size - b.consumed, "Read from stream");
  if (data != nullptr) *data = b.data + b.consumed;
  return b.size - b.consumed;
}

bool tarvo_stream_tcb_ack_read(tcb* t, const std::uint8_t* data, std::size_t length) {
  if (t->recvBuffers == nullptr) return false;
  const std::uint32_t ix = t->recvNext % t->cfg.recvWinSize;
  r_buffer& b = t->recvBuffers[ix];
  // Nothing handed out at recvNext: acknowledging would skip a segment never read.
  const std::size_t avail =
      present(b, t->recvNext) && b.consumed < b.size ? b.size - b.consumed : 0;
  if (length > avail || avail == 0) {
    UTARVO_LOG(UTARVO_LOG_ERROR,
               "Trying to acknowledge %u bytes from %p, but only %u was retrieved in last "
               "tarvo_stream_read()",
               static_cast<unsigned>(length), static_cast<const void*>(data),
               static_cast<unsigned>(avail));
    return false;
  }
  // The pointer must be the very start of the unread part, which catches an acknowledgement for an
  // older span or one out of order.
  if (data != b.data + b.consumed) {
    UTARVO_LOG(UTARVO_LOG_ERROR,
               "Trying to acknowledge %u bytes from %p , but %p is awaiting acknowledgement",
               static_cast<unsigned>(length), static_cast<const void*>(data),
               static_cast<const void*>(b.data + b.consumed));
    return false;
  }
  UTARVO_LOG_BUFFER(UTARVO_LOG_DUMP, data, length, "Ack on stream");
  // A partly read segment keeps its slot: after 300 of 1000 bytes, the next read returns the
  // remaining 700 and recvNext stays.
  if (length < avail) {
    b.consumed = static_cast<std::uint16_t>(b.consumed + length);
    return true;
  }
  // A size of 0 frees the slot for the segment one window later, and advancing recvNext lets that
  // number in. From here on the span handed out may be overwritten.
  b.size = 0;
  b.consumed = 0;
  t->recvNext += 1;
  UTARVO_LOG(UTARVO_LOG_TRACE, "slot %i is now empty, next slot %i, tcb->recvNext %u",
             static_cast<int>(ix), static_cast<int>(t->recvNext % t->cfg.recvWinSize), t->recvNext);
  const std::uint16_t window =
      static_cast<std::uint16_t>(t->cfg.recvWinSize + t->recvNext - t->recvTop);
  // A window of 1 right after freeing one slot means it was 0 before. With 64 slots and recvTop
  // 164, moving recvNext from 100 to 101 does this, and the peer may be waiting to hear of the
  // room.
  utarvo_stream_tick(t, false, t->cfg.WSRF != 0 && window == 1);
  return true;
}

// True means the stream has not ended, not that data is waiting. Like a read, it steps over the
// FIN when it stands on it.
bool tarvo_stream_tcb_has_more(tcb* t) {
  if (!readable(t)) return false;
  if (atFin(t)) {
    t->recvNext += 1;
    return false;
  }
  if (pastFin(t)) return false;
  if (t->recvBuffers != nullptr) {
    const std::uint32_t ix = t->recvNext % t->cfg.recvWinSize;
    const r_buffer& b = t->recvBuffers[ix];
    if (present(b, t->recvNext) && b.consumed < b.size) {
      UTARVO_LOG(UTARVO_LOG_TRACE, "Retrieving data from slot=%i size=%i", static_cast<int>(ix),
                 static_cast<int>(b.size));
    }
  }
  return true;
}

std::size_t utarvo_stream_read_into(tcb* t, std::uint8_t* buffer, std::size_t size, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  if (buffer == nullptr || size == 0) {
    *error = STREAM_ERROR_ARGUMENT;
    return 0;
  }
  std::size_t copied = 0;
  for (;;) {
    const std::uint8_t* span = nullptr;
    int e = STREAM_ERROR_OK;
    const std::size_t n = tarvo_stream_tcb_read_pointer(t, &span, &e);
    if (e != STREAM_ERROR_OK) {
      // Bytes already copied were taken from the stream: hand them out, the error comes next.
      if (copied > 0) break;
      *error = e;
      return 0;
    }
    // Nothing more has arrived in order; the call does not wait and may return 0 bytes with
    // STREAM_ERROR_OK.
    if (n == 0) break;
    const std::size_t take = std::min(n, size - copied);
    std::memcpy(buffer + copied, span, take);
    // Acknowledges just what was copied. With 1000-byte segments and room for 1500, the second one
    // stays in its slot with 500 bytes unread.
    if (!tarvo_stream_tcb_ack_read(t, span, take)) {
      *error = STREAM_ERROR_ACK;
      return 0;
    }
    copied += take;
    if (take == 0 || copied == size) break;
    // If this steps over the FIN, the end is not lost: the next read still returns an error.
    if (!tarvo_stream_tcb_has_more(t)) break;
  }
  *error = STREAM_ERROR_OK;
  return copied;
}

}  // namespace tarvo
