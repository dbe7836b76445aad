// The window states, the segment header and the control segments (SYN, SYN|ACK, FIN|ACK, RST).
#include "comm/streaming/utarvo_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "comm/streaming/utarvo_stream_glue.h"
#include "util/buffer.h"

namespace tarvo {
namespace {

// Bits of the flags word that opens the options block; tarvo_stream_tcb_encode_options sets them
// and tarvo_stream_tcb_read_window tests them, so both ends must agree on the values.
constexpr std::uint16_t kOptionWSRF = 0x1;
constexpr std::uint16_t kOptionSACK = 0x2;
// First sequence numbers of the active and the passive side. Both start above 0, which matters
// because finSent uses 0 to mean that no FIN has been sent.
constexpr std::uint32_t kInitiatorSeq = 10;
constexpr std::uint32_t kResponderSeq = 30;

// Shared by the streams of the whole process, which may run on different threads under different
// mutexes, hence atomic.
std::atomic<std::uint16_t> g_nextCP{0};
std::atomic<std::uint16_t> g_nextSP{0};

// Incremented before use, skipping 0.
std::uint16_t nextId(std::atomic<std::uint16_t>& counter) {
  // The counter wraps in 16 bits: after 65535 the sum is 65536, which the cast turns into 0, so a
  // second step is taken and the id becomes 1.
  std::uint16_t id = static_cast<std::uint16_t>(counter.fetch_add(1) + 1);
  if (id == 0) id = static_cast<std::uint16_t>(counter.fetch_add(1) + 1);
  return id;
}

void logUnhandled(const tcb* t, const stream_window_header& h) {
  UTARVO_LOG(UTARVO_LOG_ERROR,
             "Stream in state %i could not handle window of type %i, ack %i, seq %i", t->state,
             h.type, static_cast<int>(h.ack), static_cast<int>(h.seq));
}

void enterTimeWait(tcb* t) {
  // Reached once both FINs are accounted for. The control timer is set to the current time, so the
  // closing step in utarvo_stream_tick is due without a further wait.
  tarvo_stream_tcb_set_state(t, wTIME_WAIT);
  t->retransCount = 0;
  t->controlTimer = utarvo_stream_now_ms();
  t->events |= STREAM_EVENT_READ_CLOSED;
}

// Answers a SYN in wIDLE by preparing the block only; the SYN|ACK itself goes out from
// utarvo_stream_tick, which finds wSYN_RCVD with a control timer that is already due.
void passiveOpen(tcb* t, const stream_window_header& h) {
  t->inUse = 1;
  t->idCP = h.idCP;
  t->idSP = tarvo_stream_tcb_next_sp_id();
  // Must come before the lines below, since the advertised window and the congestion start values
  // are computed from the negotiated cfg.
  tarvo_stream_tcb_apply_options(t, h.options);
  t->xmitSeq = t->xmitFirst = t->xmitLastSent = kResponderSeq;
  // The SYN uses up one sequence number: a SYN with seq 10 makes 11 the next number expected, and
  // the peer's answer to the SYN|ACK has to carry it.
  t->recvNext = t->recvTop = t->recvMax = h.seq + 1;
  t->retransCount = 0;
  t->advertisedWindow = t->cfg.xmitWinSize + h.ack;
  tarvo_stream_tcb_init_congestion(t);
  tarvo_stream_tcb_set_state(t, wSYN_RCVD);
  t->controlTimer = utarvo_stream_now_ms();
}

// Both sides call this after the options are applied, so the window sizes in cfg are final when
// the owner is told, and before the state becomes wOPEN.
void reportOpened(tcb* t) {
  utarvo_stream_opened(t);
  utarvo_stream_notify(t);
}

// Finishes the active open. Our SYN used up one number, so xmitSeq goes from 10 to 11, while the
// SYN|ACK uses none: recvNext becomes its seq, 30, without adding 1. The passive side checks for
// exactly this pair.
void synAckReceived(tcb* t, const stream_window_header& h) {
  tarvo_stream_tcb_apply_options(t, h.options);
  t->idSP = h.idSP;
  t->xmitSeq += 1;
  t->recvNext = t->recvTop = t->recvMax = h.seq;
  t->xmitFirst = t->xmitLastSent = t->xmitSeq;
  t->advertisedWindow = t->cfg.xmitWinSize + h.ack;
  reportOpened(t);
  tarvo_stream_tcb_set_state(t, wOPEN);
  // The send without data gives the peer the segment it needs to leave wSYN_RCVD; without it the
  // peer would wait for our first data and keep resending its SYN|ACK.
  tarvo_stream_tcb_send_data(t, t->xmitSeq, nullptr, 0, 0, -1);
}

bool isAckOrFin(std::uint8_t type) {
  return type == STREAM_TYPE_ACK || type == STREAM_TYPE_FIN_ACK;
}

// The FIN part of the tick: send (or resend) our FIN once all data is acknowledged.
void finTick(tcb* t) {
  if (t->state != wFIN_WAIT_1 && t->state != wCLOSING && t->state != wLAST_ACK) return;
  // Before the first FIN, xmitSeq differs from xmitFirst while data is unacknowledged. Once
  // finSent is set the test is skipped, because the FIN itself is then the outstanding number.
  if (t->finSent == 0 && t->xmitSeq != t->xmitFirst) return;
  if (!utarvo_stream_stamp_expired(t->controlTimer)) return;
  // The count is compared before sending, so with maxRetrans 5 the FIN goes out at counts 0 to 5,
  // six times in all, and the next expiry closes the stream without an acknowledgement.
  if (t->retransCount > t->cfg.maxRetrans) {
    UTARVO_LOG(UTARVO_LOG_INFO, "retransCount > tcb->cfg.maxRetrans, releasing the stream");
    tarvo_stream_tcb_set_state(t, wCLOSED);
    return;
  }
  // Kept so that a failed send can be undone; otherwise finSent would claim a FIN that never left,
  // and the data tick, which runs only while finSent is 0, would stop.
  const std::int32_t savedFin = t->finSent;
  const std::uint32_t savedFirst = t->xmitFirst;
  const std::uint32_t savedSeq = t->xmitSeq;
  if (t->finSent == 0) {
    // The FIN takes a sequence number of its own. With xmitSeq at 50, finSent and xmitFirst become
    // 50 and xmitSeq 51, so an acknowledgement of 51 covers it. A resend skips this block and
    // reuses number 50.
    t->finSent = static_cast<std::int32_t>(t->xmitSeq);
    t->xmitFirst = t->xmitSeq;
    t->xmitSeq += 1;
  }
  const stream_sack_list none;
  if (utarvo_stream_send_window(t, STREAM_TYPE_FIN_ACK, static_cast<std::uint32_t>(t->finSent),
                                nullptr, 0, nullptr, 0, none)) {
    UTARVO_LOG(UTARVO_LOG_DEBUG, "%i <-- [%i,%i] FIN|ACK, RETRANS: %i", t->tag, t->finSent,
               static_cast<int>(t->recvNext), t->retransCount);
    t->xmitLastSent = static_cast<std::uint32_t>(t->finSent) + 1;
    utarvo_stream_stamp_set(t->controlTimer, t->cfg.timeoutMsec);
    t->retransCount += 1;
  } else {
    // The retry count stays as it was, so a failed send does not use up an attempt. The end of
    // utarvo_stream_tick moves the expired control timer on, and the FIN is tried again when that
    // runs out.
    t->finSent = savedFin;
    t->xmitFirst = savedFirst;
    t->xmitSeq = savedSeq;
  }
}

}  // namespace

const char* tarvo_stream_state_name(std::int32_t state) {
  // Indexed by the state's number, so the names must stay in the order of the state values. Range
  // tests such as state >= wOPEN elsewhere rely on the same order.
  static const char* const kNames[] = {
      "wIDLE",    "wSYN_SENT",  "wSYN_RCVD",   "wOPEN",     "wFIN_WAIT_1", "wFIN_WAIT_2",
      "wCLOSING", "wTIME_WAIT", "wCLOSE_WAIT", "wLAST_ACK", "wCLOSED",     "wCLOSED_ABORTED"};
  if (state < 0 || state > wCLOSED_ABORTED) return "w???";
  return kNames[state];
}

const char* tarvo_stream_type_name(std::uint8_t type) {
  switch (type) {
    case STREAM_TYPE_ACK:
      return "ACK";
    case STREAM_TYPE_RST:
      return "RST";
    case STREAM_TYPE_FIN_ACK:
      return "FIN|ACK";
    case STREAM_TYPE_SYN:
      return "SYN";
    case STREAM_TYPE_SYN_ACK:
      return "SYN|ACK";
    default:
      UTARVO_LOG(UTARVO_LOG_TRACE, "Type?: %u", type);
      return "?";
  }
}

std::uint16_t tarvo_stream_tcb_next_cp_id() { return nextId(g_nextCP); }
std::uint16_t tarvo_stream_tcb_next_sp_id() { return nextId(g_nextSP); }

// --- Wire format ---

bool tarvo_stream_tcb_read_window(IBuffer& in, stream_window_header& h) {
  // Covers the six fixed fields, 14 bytes as read below, so their results need no check. The
  // window of an ACK lies beyond them and is checked on its own.
  if (in.remaining() < kStreamHeaderSize) return false;
  // Parsed into a local and copied to h only at the end, so a short or invalid segment leaves the
  // caller's header unchanged.
  stream_window_header r;
  in.readU8(r.type);
  in.readU8(r.version);
  in.readU16(r.idCP);
  in.readU16(r.idSP);
  in.readU32(r.seq);
  in.readU32(r.ack);
  if (r.type == STREAM_TYPE_ACK && !in.readU16(r.window)) return false;
  if (r.type == 0) {
    UTARVO_LOG(UTARVO_LOG_ERROR, "failed to read window");
    return false;
  }
  // The high bit of the type marks a segment with an options block: seven 16-bit values, in the
  // order that tarvo_stream_tcb_encode_options writes them.
  if ((r.type & 0x80) != 0) {
    if (in.remaining() < kStreamOptionsSize) return false;
    std::uint16_t flags = 0;
    in.readU16(flags);
    if ((flags & kOptionWSRF) != 0) {
      UTARVO_LOG(UTARVO_LOG_TRACE, "WSRF: Enabled by peer");
      r.options.WSRF = 1;
    }
    if ((flags & kOptionSACK) != 0) {
      UTARVO_LOG(UTARVO_LOG_TRACE, "SACK: Enabled by peer");
      r.options.SACK = 1;
    }
    in.readU16(r.options.recvPacketSize);
    in.readU16(r.options.recvWinSize);
    in.readU16(r.options.xmitPacketSize);
    in.readU16(r.options.xmitWinSize);
    in.readU16(r.options.maxRetrans);
    in.readU16(r.options.timeoutMsec);
  }
  h = r;
  return true;
}

bool tarvo_stream_tcb_read_window(const std::uint8_t* bytes, std::size_t size,
                                  stream_window_header& h) {
  if (bytes == nullptr) return false;
  IBuffer in(bytes, size);
  return tarvo_stream_tcb_read_window(in, h);
}

// Builds the reset from the received header alone, so no control block is needed. The numbers are
// mirrored to fit the sender's view: a segment with seq 40 and ack 12 is answered with seq 12 and
// ack 41.
stream_window_header tarvo_stream_tcb_make_reset_reply(const stream_window_header& received) {
  stream_window_header reply;
  reply.type = STREAM_TYPE_RST;
  reply.version = received.version;
  reply.idCP = received.idCP;
  reply.idSP = received.idSP;
  reply.seq = received.ack;
  reply.ack = received.seq + 1;
  return reply;
}

bool tarvo_stream_tcb_encode_options(const stream_config& c, OBuffer& out) {
  // Room is checked for the whole block first, so a false result leaves nothing half written.
  if (out.remaining() < kStreamOptionsSize) return false;
  const std::uint16_t flags =
      static_cast<std::uint16_t>((c.WSRF != 0 ? kOptionWSRF : 0) | (c.SACK != 0 ? kOptionSACK : 0));
  out.writeU16(flags);
  out.writeU16(c.recvPacketSize);
  out.writeU16(c.recvWinSize);
  out.writeU16(c.xmitPacketSize);
  out.writeU16(c.xmitWinSize);
  out.writeU16(c.maxRetrans);
  out.writeU16(c.timeoutMsec);
  return true;
}

bool tarvo_stream_tcb_encode_header(const stream_window_header& h, OBuffer& out,
                                    const std::uint8_t* options) {
  // The size depends on the type: the plain header, the one with an ACK's window, or the one with
  // options. It is checked before the first byte is written, so a header is not cut off for lack
  // of room.
  std::size_t need = kStreamHeaderSize;
  if (h.type == STREAM_TYPE_ACK) need = kStreamAckHeaderSize;
  if ((h.type & 0x80) != 0) need = kStreamSynHeaderSize;
  if (out.remaining() < need) return false;
  out.writeU8(h.type);
  out.writeU8(h.version);
  out.writeU16(h.idCP);
  out.writeU16(h.idSP);
  out.writeU32(h.seq);
  out.writeU32(h.ack);
  if (h.type == STREAM_TYPE_ACK) out.writeU16(h.window);
  if ((h.type & 0x80) != 0) {
    // A caller that has already encoded its options passes them here and they are copied as they
    // are; the array must hold kStreamOptionsSize bytes. With null, the options in h are encoded
    // instead.
    if (options != nullptr) return out.writeBytes(options, kStreamOptionsSize);
    return tarvo_stream_tcb_encode_options(h.options, out);
  }
  return true;
}

// --- States ---

void tarvo_stream_tcb_set_state(tcb* t, std::int32_t state) {
  // Setting the current state again does nothing, so the closed event below is raised on a change
  // of state and not on each repeated call.
  if (t->state == state) return;
  UTARVO_LOG(UTARVO_LOG_TRACE, "%u STATE: %s -> %s", t->tag, tarvo_stream_state_name(t->state),
             tarvo_stream_state_name(state));
  t->state = state;
  if (state == wCLOSED || state == wCLOSED_ABORTED) t->events |= STREAM_EVENT_CLOSED;
}

// Settles cfg from both sides' wishes, crosswise: what the peer can send limits what we receive,
// and the reverse. With our recvWinSize 64 and the peer's xmitWinSize 32, cfg gets 32. It starts
// from cfgRequested, so values already in cfg do not influence the result.
void tarvo_stream_tcb_apply_options(tcb* t, const stream_config& peer) {
  const FramingStreamConfig& own = t->cfgRequested;
  stream_config& c = t->cfg;
  c.recvPacketSize = std::min(peer.xmitPacketSize, own.recvPacketSize);
  c.recvWinSize = own.recvWinSize;
  if (peer.xmitWinSize < c.recvWinSize) c.recvWinSize = peer.xmitWinSize;
  // A window of 0 would leave no slot to move data through, so each direction keeps at least one.
  if (c.recvWinSize == 0) c.recvWinSize = 1;
  c.xmitPacketSize = std::min(peer.recvPacketSize, own.xmitPacketSize);
  c.xmitWinSize = own.xmitWinSize;
  if (peer.recvWinSize < c.xmitWinSize) c.xmitWinSize = peer.recvWinSize;
  if (c.xmitWinSize == 0) c.xmitWinSize = 1;
  c.maxRetrans = std::min(peer.maxRetrans, own.maxRetrans);
  // The time-out is not negotiated; each side keeps its own. WSRF and SACK, in contrast, are taken
  // as the peer stated them.
  c.timeoutMsec = own.timeoutMsec;
  c.WSRF = peer.WSRF;
  c.SACK = peer.SACK;
}

void tarvo_stream_tcb_init_congestion(tcb* t) {
  t->srtt = t->rto = t->cfg.timeoutMsec;
  t->firstRtt = 1;
  // cwnd holds its whole count in the upper 16 bits, as the shift in utarvo_stream_handle_window
  // shows, so 0x40000 is a window of 4. ssThreshold is stored unshifted.
  t->cwnd = 0x40000;
  t->ssThreshold = t->cfg.xmitWinSize;
  tarvo_stream_tcb_stat_add(t->ssThresholdStats, t->ssThreshold);
}

bool tarvo_stream_tcb_fin_acked(const tcb* t, std::uint32_t ack) {
  // The test on finSent is needed because, before our FIN is sent, an ack equal to xmitSeq only
  // says that all data has arrived.
  return t->finSent != 0 && ack == t->xmitSeq;
}

void tarvo_stream_tcb_handle_fin(tcb* t, std::uint32_t seq) {
  // The number is recorded in every case, but the counters move only if the FIN is next in line.
  // With recvNext 20 and recvTop 23, a FIN at 23 moves recvTop to 24, while a FIN at 25 leaves a
  // gap and moves neither.
  t->finSeq = static_cast<std::int32_t>(seq);
  if (t->recvNext == seq) {
    t->recvNext += 1;
    t->recvTop += 1;
  } else if (t->recvTop == seq) {
    // Everything before the FIN has arrived but is not read yet: acknowledge the FIN now, as
    // the acknowledgement number follows recvTop.
    t->recvTop += 1;
  }
}

bool tarvo_stream_tcb_send_syn(tcb* t, std::uint8_t type) {
  std::uint8_t options[kStreamOptionsSize];
  OBuffer out(options, sizeof options);
  // In wSYN_SENT cfg still holds our requested values; in wSYN_RCVD it holds the negotiated ones,
  // so the SYN|ACK tells the peer the result.
  tarvo_stream_tcb_encode_options(t->cfg, out);
  if (type == STREAM_TYPE_SYN) {
    UTARVO_LOG(UTARVO_LOG_DEBUG, "%u <-- [%u,%u] SYN (RETRANS: %u)", t->tag, t->xmitSeq,
               t->recvNext, t->retransCount);
  } else {
    UTARVO_LOG(UTARVO_LOG_DEBUG, "%u <-- [%u,%u] SYN|ACK (RETRANS: %u)", t->tag, t->xmitSeq,
               t->recvNext, t->retransCount);
  }
  const stream_sack_list none;
  const bool sent =
      utarvo_stream_send_window(t, type, t->xmitSeq, options, sizeof options, nullptr, 0, none);
  // The timers are set even if the send failed, so the next try waits for synInterval instead of
  // following at once. Only a successful send counts towards maxRetrans.
  utarvo_stream_stamp_set(t->controlTimer, t->synInterval);
  utarvo_stream_stamp_set(t->ackTimer, 2u * t->synInterval);
  if (sent) {
    t->retransCount += 1;
    UTARVO_LOG(UTARVO_LOG_DEBUG,
               "%u <-- [%u,%u] %s (xmitFirst/Count/flightSize = %u/%u/%u), advertisedWindow %u",
               t->tag, t->xmitSeq, utarvo_stream_ack_number(t), tarvo_stream_type_name(type),
               t->xmitFirst, t->xmitLastSent - t->xmitFirst, t->flightSize,
               static_cast<unsigned>(utarvo_stream_advertised_window(t)));
  }
  return sent;
}

// Changes neither state nor timers, so it also serves to answer segments on a stream that is
// already closed. A caller that wants to end the stream sets the state itself.
bool tarvo_stream_tcb_send_reset(tcb* t) {
  UTARVO_LOG(UTARVO_LOG_DEBUG, "%u <-- [%u,%u] RST ", t->tag, t->xmitSeq,
             utarvo_stream_ack_number(t));
  const stream_sack_list none;
  return utarvo_stream_send_window(t, STREAM_TYPE_RST, t->xmitSeq, nullptr, 0, nullptr, 0, none);
}

// --- Interface ---

void utarvo_stream_init(tcb* t) {
  // Clears the whole block, including cfgRequested and the buffer pointers, so it must run before
  // the parameters are filled in and never on a block whose slots still own memory.
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  const std::uint64_t now = utarvo_stream_now_ms();
  t->controlTimer = t->dataTimer = t->ackTimer = now;
  t->created = now;
}

// Needs cfgRequested to be filled in. Nothing is sent here: the state and a control timer that is
// due make the next utarvo_stream_tick send the SYN.
void utarvo_stream_open(tcb* t) {
  const FramingStreamConfig& r = t->cfgRequested;
  t->cfg.recvPacketSize = r.recvPacketSize;
  t->cfg.recvWinSize = r.recvWinSize;
  t->cfg.xmitPacketSize = r.xmitPacketSize;
  t->cfg.xmitWinSize = r.xmitWinSize;
  t->cfg.maxRetrans = r.maxRetrans;
  t->cfg.timeoutMsec = r.timeoutMsec;
  t->cfg.WSRF = r.enableWSRF;
  t->cfg.SACK = r.enableSACK;
  t->xmitSeq = kInitiatorSeq;
  t->retransCount = 0;
  tarvo_stream_tcb_init_congestion(t);
  t->idCP = tarvo_stream_tcb_next_cp_id();
  t->inUse = 1;
  tarvo_stream_tcb_set_state(t, wSYN_SENT);
  t->controlTimer = utarvo_stream_now_ms();
}

void utarvo_stream_handle_window(tcb* t, const stream_window_header& h, const std::uint8_t* data,
                                 std::size_t length, const stream_sack_pair* pairs,
                                 std::size_t pairCount) {
  // A null pointer overrides whatever length or count came with it, so the code below can rely on
  // the two agreeing.
  if (data == nullptr) length = 0;
  if (pairs == nullptr) pairCount = 0;
  UTARVO_LOG(UTARVO_LOG_DEBUG, "%u --> [%u,%u] %s, advertisedWindow %u, %d bytes", t->tag, h.seq,
             h.ack, tarvo_stream_type_name(h.type), static_cast<unsigned>(h.window),
             static_cast<int>(length));
  if (h.type == STREAM_TYPE_ACK) {
    const std::uint32_t old = t->advertisedWindow;
    // The right edge of what the peer accepts, which here only moves forward. Ack 40 with window 8
    // gives 48; a later ack 42 with window 4 gives 46 and is ignored, so a late or reordered ACK
    // cannot take back room already granted.
    const std::uint32_t offered = h.ack + h.window;
    if (offered > old) {
      t->advertisedWindow = offered;
      t->events |= STREAM_EVENT_ACKED;
      if (old == t->xmitFirst) {
        // The window had been closed: give the congestion window what the peer opened.
        const std::uint32_t growth = static_cast<std::uint16_t>(offered - old);
        // If the edge moves from 40 to 48 with xmitFirst at 40, growth is 8 and cwnd gains 8 in
        // its upper half. The sum is done unsigned because signed overflow would be undefined.
        t->cwnd = static_cast<std::int32_t>(static_cast<std::uint32_t>(t->cwnd) + (growth << 16));
      }
    }
  }
  // Handled ahead of the switch so that it applies in every state. It also keeps a closed stream
  // from answering a reset with a reset, which two closed ends could otherwise exchange without
  // end.
  if ((h.type & STREAM_TYPE_RST) != 0) {
    tarvo_stream_tcb_set_state(t, wCLOSED_ABORTED);
    return;
  }
  // The exact pair that completes the passive open: after a SYN with seq 10, recvNext is 11 and
  // xmitSeq is 30, so the peer's segment must have seq 11 and ack 30.
  const bool matches = h.seq == t->recvNext && h.ack == t->xmitSeq;
  switch (t->state) {
    case wIDLE:
      if (h.type == STREAM_TYPE_SYN) {
        passiveOpen(t, h);
      } else {
        logUnhandled(t, h);
      }
      break;
    case wSYN_SENT:
      // Other types are dropped without a log line; the SYN is resent by the tick until its
      // retries are used up.
      if (h.type == STREAM_TYPE_SYN_ACK) synAckReceived(t, h);
      break;
    case wSYN_RCVD:
      if (h.type == STREAM_TYPE_ACK || h.type == STREAM_TYPE_SYN_ACK) {
        if (matches) {
          reportOpened(t);
          tarvo_stream_tcb_set_state(t, wOPEN);
        }
      } else if (h.type == STREAM_TYPE_FIN_ACK) {
        if (matches) tarvo_stream_tcb_set_state(t, wCLOSED);
      } else if (h.type == STREAM_TYPE_SYN) {
        // No reply is sent from here. The tick resends the SYN|ACK when the control timer expires,
        // so repeated SYNs do not multiply the answers.
        UTARVO_LOG(UTARVO_LOG_TRACE, "Syn packet retransmission");
      } else {
        logUnhandled(t, h);
      }
      break;
    case wOPEN:
      if (isAckOrFin(h.type) || h.type == STREAM_TYPE_SYN_ACK) {
        // Comes before the FIN is handled: tarvo_stream_tcb_handle_fin compares the FIN's number
        // with recvNext and recvTop, so data carried by the same segment has to be taken in first.
        tarvo_stream_tcb_accept_segment(t, h, data, length, pairs, pairCount);
        if (h.type == STREAM_TYPE_FIN_ACK) {
          tarvo_stream_tcb_handle_fin(t, h.seq);
          tarvo_stream_tcb_set_state(t, wCLOSE_WAIT);
          t->events |= STREAM_EVENT_READ_CLOSED;
          t->retransCount = 0;
          t->controlTimer = utarvo_stream_now_ms();
          t->events |= STREAM_EVENT_WRITE_CLOSED;
        }
      } else {
        logUnhandled(t, h);
      }
      break;
    case wFIN_WAIT_1:
      if (!isAckOrFin(h.type)) {
        logUnhandled(t, h);
        break;
      }
      UTARVO_LOG(UTARVO_LOG_TRACE, "Got packet in ST_FIN_WAIT_1 ack: %i, seq: %i, type: %i",
                 static_cast<int>(h.ack), static_cast<int>(h.seq), h.type);
      tarvo_stream_tcb_accept_segment(t, h, data, length, pairs, pairCount);
      if (h.type == STREAM_TYPE_ACK) {
        if (tarvo_stream_tcb_fin_acked(t, h.ack)) {
          tarvo_stream_tcb_set_state(t, wFIN_WAIT_2);
        } else if (t->xmitSeq == t->xmitFirst && t->finSent == 0) {
          // All data is acknowledged and only our FIN is left to send. Making the control timer
          // due lets the next tick send it instead of waiting out the rest of the interval.
          t->controlTimer = utarvo_stream_now_ms();
        }
      } else {
        tarvo_stream_tcb_handle_fin(t, h.seq);
        // The peer's FIN may or may not acknowledge ours. If it does, both directions are
        // finished; if not, the two FINs crossed and wCLOSING waits for the missing
        // acknowledgement.
        if (tarvo_stream_tcb_fin_acked(t, h.ack)) {
          enterTimeWait(t);
        } else {
          tarvo_stream_tcb_set_state(t, wCLOSING);
          t->events |= STREAM_EVENT_READ_CLOSED;
        }
      }
      break;
    case wFIN_WAIT_2:
      if (!isAckOrFin(h.type)) {
        logUnhandled(t, h);
        break;
      }
      // Our FIN is acknowledged but the peer may still be sending, so data is accepted here until
      // its FIN arrives.
      tarvo_stream_tcb_accept_segment(t, h, data, length, pairs, pairCount);
      if (h.type == STREAM_TYPE_FIN_ACK) {
        tarvo_stream_tcb_handle_fin(t, h.seq);
        enterTimeWait(t);
      }
      break;
    case wCLOSING:
      if (!isAckOrFin(h.type)) {
        logUnhandled(t, h);
        break;
      }
      tarvo_stream_tcb_accept_segment(t, h, data, length, pairs, pairCount);
      if (tarvo_stream_tcb_fin_acked(t, h.ack)) enterTimeWait(t);
      break;
    case wTIME_WAIT:
    case wCLOSE_WAIT:
      if (!isAckOrFin(h.type)) {
        logUnhandled(t, h);
        break;
      }
      tarvo_stream_tcb_accept_segment(t, h, data, length, pairs, pairCount);
      break;
    case wLAST_ACK:
      if (!isAckOrFin(h.type)) {
        logUnhandled(t, h);
        break;
      }
      if (h.type == STREAM_TYPE_FIN_ACK) UTARVO_LOG(UTARVO_LOG_TRACE, "Retransmission of FIN|ACK");
      // The peer has already finished sending, so any payload is left out and only the
      // acknowledgement part is passed on.
      tarvo_stream_tcb_accept_segment(t, h, nullptr, 0, pairs, pairCount);
      // After the FIN is sent, xmitFirst is one behind xmitSeq, so the two are equal again only
      // once the acknowledgement has been applied by the call above.
      if (t->finSent != 0 && t->xmitSeq == t->xmitFirst && h.ack == t->xmitSeq) {
        tarvo_stream_tcb_set_state(t, wCLOSED);
      } else if (t->finSent == 0 && h.ack == t->xmitSeq) {
        t->controlTimer = utarvo_stream_now_ms();
      }
      break;
    case wCLOSED:
    case wCLOSED_ABORTED:
      // Tells a peer that still believes in the stream that it is gone, so that it stops
      // resending.
      tarvo_stream_tcb_send_reset(t);
      break;
    default:
      logUnhandled(t, h);
      break;
  }
}

// One round of timed work: handshake resends, then data, the end of wTIME_WAIT, the FIN and
// acknowledgements, and last the timers. The order lets a FIN follow in the same round if no data
// is outstanding.
void utarvo_stream_tick(tcb* t, bool timerFired, bool forceAck) {
  if (utarvo_stream_is_closed(t)) return;
  if ((t->state == wSYN_SENT || t->state == wSYN_RCVD) &&
      utarvo_stream_stamp_expired(t->controlTimer)) {
    if (t->retransCount > t->cfg.maxRetrans) {
      UTARVO_LOG(t->state == wSYN_SENT ? UTARVO_LOG_ERROR : UTARVO_LOG_INFO,
                 "retransCount > tcb->cfg.maxRetrans, releasing the stream");
      utarvo_stream_release(t);
    } else {
      tarvo_stream_tcb_send_syn(t, t->state == wSYN_SENT ? STREAM_TYPE_SYN : STREAM_TYPE_SYN_ACK);
    }
  }
  switch (t->state) {
    case wOPEN:
    case wFIN_WAIT_1:
    case wCLOSING:
    case wCLOSE_WAIT:
    case wLAST_ACK:
      // A FIN is sent only after all data is acknowledged, so from then on there is nothing for
      // the data tick to send or resend.
      if (t->finSent == 0) {
        tarvo_stream_tcb_data_tick(t, timerFired);
        // A data time-out that aborted the stream ends the tick after its RST.
        if (t->state == wCLOSED_ABORTED) return;
      }
      break;
    default:
      break;
  }
  if (t->state == wTIME_WAIT && utarvo_stream_stamp_expired(t->controlTimer)) {
    tarvo_stream_tcb_set_state(t, wCLOSED);
  }
  finTick(t);
  // wCLOSED lies above wOPEN in the numbering, so this call is also made in the very tick that
  // closed the stream after wTIME_WAIT.
  if (t->state >= wOPEN) tarvo_stream_tcb_ack_tick(t, forceAck);
  // Moves on a timer that expired without being set again above. Left in the past, it would make
  // utarvo_stream_next_event report a deadline that has already gone by, and the owner's timer
  // would fire over and over.
  if (utarvo_stream_stamp_expired(t->controlTimer)) {
    utarvo_stream_stamp_set(t->controlTimer, t->cfg.timeoutMsec);
  }
  if (utarvo_stream_stamp_expired(t->ackTimer)) {
    utarvo_stream_stamp_set(t->ackTimer, t->cfg.timeoutMsec);
  }
}

// Only ever moves the deadline earlier, so the caller must start it at its own latest wake-up
// time. A closed stream leaves it as it was.
void utarvo_stream_next_event(const tcb* t, std::uint64_t& deadline) {
  if (utarvo_stream_is_closed(t)) return;
  // The data timer counts only while sent data awaits acknowledgement; otherwise it holds an old
  // value that would cause needless wake-ups.
  if (t->xmitFirst < t->xmitLastSent && t->finSent == 0 && t->state > wSYN_RCVD) {
    utarvo_stream_stamp_take_earlier(deadline, t->dataTimer);
  }
  utarvo_stream_stamp_take_earlier(deadline, t->controlTimer);
}

// Sends nothing itself: it picks the closing state and makes the control timer due, and finTick
// sends the FIN once queued data is acknowledged. Further calls during the close change nothing
// and just report whether it is done.
bool utarvo_stream_close(tcb* t) {
  switch (t->state) {
    case wOPEN:
    case wCLOSE_WAIT:
      tarvo_stream_tcb_set_state(t, t->state == wOPEN ? wFIN_WAIT_1 : wLAST_ACK);
      // Earlier retries must not count against the FIN, which gets the full number of attempts.
      t->retransCount = 0;
      t->controlTimer = utarvo_stream_now_ms();
      t->events |= STREAM_EVENT_WRITE_CLOSED;
      break;
    case wIDLE:
    case wSYN_SENT:
    case wSYN_RCVD:
      // The handshake is not complete, so there is no data to wait for and the stream closes at
      // once, without a FIN.
      tarvo_stream_tcb_set_state(t, wCLOSED);
      break;
    default:
      break;
  }
  return utarvo_stream_is_closed(t);
}

bool utarvo_stream_abort(tcb* t) {
  if (utarvo_stream_is_closed(t)) return true;
  // The result is ignored on purpose of the return value: the stream ends as aborted even when the
  // reset could not be sent.
  tarvo_stream_tcb_send_reset(t);
  tarvo_stream_tcb_set_state(t, wCLOSED_ABORTED);
  return true;
}

void utarvo_stream_release(tcb* t) {
  tarvo_stream_tcb_free_buffers(t);
  utarvo_stream_notify(t);
}

void tarvo_stream_tcb_free_buffers(tcb* t) {
  if (!utarvo_stream_is_closed(t)) {
    UTARVO_LOG(UTARVO_LOG_TRACE, "Releasing stream in state %d - %s", t->state,
               tarvo_stream_state_name(t->state));
  }
  // Null until the slots have been provided, so a stream that never opened has nothing to free.
  if (t->xmitBuffers == nullptr) return;
  // The array must hold at least cfg.xmitWinSize slots, so that value must not grow once the slots
  // exist. Only slots that are not B_IDLE own a block, and marking them idle makes a second call
  // harmless.
  for (std::uint32_t i = 0; i < t->cfg.xmitWinSize; ++i) {
    x_buffer& b = t->xmitBuffers[i];
    if (b.xstate == B_IDLE) continue;
    utarvo_stream_free(b.data);
    b.data = nullptr;
    // A slot without its block can no longer be sent.
    b.xstate = B_IDLE;
    b.size = 0;
  }
}

bool utarvo_stream_is_closed(const tcb* t) {
  return t->state == wCLOSED || t->state == wCLOSED_ABORTED;
}
bool utarvo_stream_is_open(const tcb* t) { return t->state >= wOPEN && t->state <= wLAST_ACK; }
// In wCLOSE_WAIT only the peer has finished sending; our direction stays usable until
// utarvo_stream_close.
bool utarvo_stream_can_write(const tcb* t) { return t->state == wOPEN || t->state == wCLOSE_WAIT; }

// With WSRF, data counts as acknowledged when it has arrived in order, else only once it is read.
// With recvNext 20 and recvTop 24 the result is 24 or 20.
std::uint32_t utarvo_stream_ack_number(const tcb* t) {
  return t->cfg.WSRF != 0 && t->state > wSYN_RCVD ? t->recvTop : t->recvNext;
}

std::uint16_t utarvo_stream_advertised_window(const tcb* t) {
  if (t->cfg.WSRF != 0 && t->state > wSYN_RCVD) {
    // A FIN acknowledged behind a full window of unread data would make this negative.
    const std::uint32_t taken = t->recvTop - t->recvNext;
    // Room shrinks by what has arrived but is unread. With recvWinSize 8, recvNext 20 and recvTop
    // 24, this gives 4, and the edge the peer computes is 24 + 4 = 28, the same as 20 + 8 without
    // WSRF.
    return taken >= t->cfg.recvWinSize ? 0 : static_cast<std::uint16_t>(t->cfg.recvWinSize - taken);
  }
  return t->cfg.recvWinSize;
}

}  // namespace tarvo
