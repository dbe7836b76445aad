// The stream window engine: one reliable, ordered, flow-controlled byte stream each way over a
// lossy, reordering datagram service, as the devices' micro stack speaks it.
//
// Plain single-threaded code over one `tcb`: no lock, no thread, no atomic of its own (the two
// id counters excepted). The owner serialises every call on a `tcb`. Everything outside the
// block (clock, log, memory, sending a segment, the opened/reliability/notify calls) goes
// through the glue of utarvo_stream_glue.h. Sequence numbers are compared as plain unsigned
// numbers, without wrap-around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tarvo {

class IBuffer;
class OBuffer;

// Requested parameters of a stream.
struct FramingStreamConfig {
  std::uint16_t recvPacketSize = 0;  // largest segment payload we accept
  std::uint16_t recvWinSize = 0;     // number of receive slots
  std::uint16_t xmitPacketSize = 0;  // largest segment payload we send
  std::uint16_t xmitWinSize = 0;     // number of transmit slots
  std::uint16_t maxRetrans = 0;      // retransmission limit
  std::uint16_t timeoutMsec = 0;     // control retransmission interval and first rto, ms
  std::uint8_t enableWSRF = 0;
  std::uint8_t enableSACK = 0;
};

// Effective parameters after negotiation (same layout; the flags are the negotiated options).
struct stream_config {
  std::uint16_t recvPacketSize = 0;
  std::uint16_t recvWinSize = 0;
  std::uint16_t xmitPacketSize = 0;
  std::uint16_t xmitWinSize = 0;
  std::uint16_t maxRetrans = 0;
  std::uint16_t timeoutMsec = 0;
  std::uint8_t WSRF = 0;
  std::uint8_t SACK = 0;
};

// Window states; the numbers are stored and logged.
enum : std::int32_t {
  wIDLE = 0,
  wSYN_SENT = 1,
  wSYN_RCVD = 2,
  wOPEN = 3,
  wFIN_WAIT_1 = 4,
  wFIN_WAIT_2 = 5,
  wCLOSING = 6,
  wTIME_WAIT = 7,
  wCLOSE_WAIT = 8,
  wLAST_ACK = 9,
  wCLOSED = 10,
  wCLOSED_ABORTED = 11,
};

// Event bits the engine sets in tcb::events; the owner reports and clears them.
enum : std::uint8_t {
  STREAM_EVENT_DATA_READY = 0x01,
  STREAM_EVENT_ACKED = 0x02,
  STREAM_EVENT_READ_CLOSED = 0x04,
  STREAM_EVENT_WRITE_CLOSED = 0x08,
  STREAM_EVENT_CLOSED = 0x10,
};

// Segment types on the wire. Any received type with bit 0x20 counts as a reset.
enum : std::uint8_t {
  STREAM_TYPE_ACK = 0x10,
  STREAM_TYPE_RST = 0x20,
  STREAM_TYPE_FIN_ACK = 0x50,
  STREAM_TYPE_SYN = 0x80,
  STREAM_TYPE_SYN_ACK = 0x90,
};

// Transmit slot states.
enum : std::int32_t { B_IDLE = 0, B_DATA = 1, B_SENT = 2 };

// Read and write errors (the stream error values).
enum : int {
  STREAM_ERROR_OK = 0,
  STREAM_ERROR_CLOSED = 1,
  STREAM_ERROR_READ_WRITE = 3,
  STREAM_ERROR_ARGUMENT = 4,
  STREAM_ERROR_ACK = 5,
};

constexpr std::size_t kStreamHeaderSize = 14;
constexpr std::size_t kStreamAckHeaderSize = 16;
constexpr std::size_t kStreamSynHeaderSize = 28;
constexpr std::size_t kStreamOptionsSize = 14;
constexpr std::size_t kStreamMaxSackPairs = 4;

// One transmit slot; the slot of sequence number s is s modulo xmitWinSize.
struct x_buffer {
  std::uint32_t seq;
  std::uint16_t size;
  std::uint8_t* data;  // a block of xmitPacketSize bytes while not B_IDLE
  std::int32_t xstate;
  std::uint16_t nRetrans;
  std::uint64_t sentStamp;
  std::int16_t ackAfter;
  std::uint8_t retransFlag;
};

// One receive slot; the slot of s is s modulo recvWinSize.
struct r_buffer {
  std::uint32_t seq;
  std::uint16_t size;  // 0: empty
  std::uint16_t consumed;
  std::uint8_t* data;  // recvPacketSize bytes
};

struct stream_stat32 {
  std::uint32_t min, max, sum, count;
};
struct stream_stat16 {
  std::uint16_t min, max;
  std::uint32_t sum, count;
};

// A (start, end) pair of selective acknowledgement: sequence numbers start..end-1 arrived.
using stream_sack_pair = std::pair<std::uint32_t, std::uint32_t>;
struct stream_sack_list {
  std::size_t count = 0;
  stream_sack_pair pairs[kStreamMaxSackPairs];
};

// The transmission control block of one stream.
struct tcb {
  std::uint16_t tag;
  std::uint32_t inUse;
  std::uint16_t idCP;
  std::uint16_t idSP;
  std::uint16_t synInterval;
  std::uint16_t minRetrans;
  std::uint16_t maxRetransmissionTime;
  std::uint8_t allocFailed;
  std::uint8_t events;
  std::uint32_t segmentsSent;
  std::uint32_t bytesWritten, retransmissions, bytesReceived, consumedDuplicates, fastRetransmits,
      writeCalls, readCalls;
  std::uint64_t created;
  std::uint32_t timeouts;
  std::uint32_t msTo1MiBReceived, msTo1MiBWritten;
  std::uint32_t allocFailures;
  std::int32_t state;
  FramingStreamConfig cfgRequested;
  stream_config cfg;
  std::uint16_t retransCount;
  std::uint64_t controlTimer, dataTimer, ackTimer;
  std::uint32_t advertisedWindow;
  std::int32_t finSent;
  std::uint32_t xmitFirst;
  std::uint32_t xmitLastSent;
  std::uint32_t xmitSeq;
  x_buffer* xmitBuffers;
  std::int32_t retransPending;
  std::uint16_t extraAckCount;
  std::uint32_t recvNext;
  std::uint32_t recvTop;
  std::uint32_t recvMax;
  std::int32_t ackSent;
  std::int32_t finSeq;
  r_buffer* recvBuffers;
  std::uint32_t srtt, rttVar;
  std::uint16_t rto;
  std::uint8_t firstRtt;
  std::int32_t cwnd;
  std::uint16_t ssThreshold;
  std::uint16_t flightSize;
  std::uint8_t fastRecovery;
  stream_stat32 rttStats, cwndStats;
  stream_stat16 ssThresholdStats, flightSizeStats;
  // The owner's own handle, for its glue; the engine never reads it (init clears it).
  void* owner;
};

// A parsed window header. `window` is read for ACK segments, `options` for types with bit 0x80.
struct stream_window_header {
  std::uint8_t type = 0;
  std::uint8_t version = 1;
  std::uint16_t idCP = 0;
  std::uint16_t idSP = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint16_t window = 0;
  stream_config options;
};

// "wIDLE" ... "wCLOSED_ABORTED"; "w???" for other numbers.
const char* tarvo_stream_state_name(std::int32_t state);
// "ACK", "RST", "FIN|ACK", "SYN", "SYN|ACK"; "?" for other types.
const char* tarvo_stream_type_name(std::uint8_t type);

// --- Interface of the owner (always under its lock) ---

// Zeroes the block; all timers and `created` = now.
void utarvo_stream_init(tcb* t);
// Active open: wSYN_SENT, the first tick sends the SYN.
void utarvo_stream_open(tcb* t);
// One received segment: its parsed header, its data and its selective acknowledgement pairs.
void utarvo_stream_handle_window(tcb* t, const stream_window_header& h, const std::uint8_t* data,
                                 std::size_t length, const stream_sack_pair* pairs,
                                 std::size_t pairCount);
// The periodic work: control retransmissions, data time-outs and sending, acknowledgements.
void utarvo_stream_tick(tcb* t, bool timerFired, bool forceAck);
// Lowers `deadline` to the earliest pending timer of the stream.
void utarvo_stream_next_event(const tcb* t, std::uint64_t& deadline);
// Graceful close; true when the stream is then closed.
bool utarvo_stream_close(tcb* t);
// Sends a reset and aborts (nothing when already closed); always true.
bool utarvo_stream_abort(tcb* t);
// Frees the data blocks of the transmit slots still in use.
void utarvo_stream_release(tcb* t);
bool utarvo_stream_is_closed(const tcb* t);
bool utarvo_stream_is_open(const tcb* t);
bool utarvo_stream_can_write(const tcb* t);
// Queues up to `length` bytes and sends what the windows allow; the bytes accepted. Fewer than
// offered when slots, the peer's window or the congestion window run out. Error 3 when the
// stream cannot be written.
std::size_t utarvo_stream_write(tcb* t, const std::uint8_t* data, std::size_t length, int* error);
// Points at the next readable bytes (taken with tarvo_stream_tcb_ack_read); their length.
// Error 1 when closed, 3 at the end of the peer's data.
std::size_t utarvo_stream_read(tcb* t, const std::uint8_t** data, int* error);
// Copies readable bytes into `buffer`, stopping at the end of the peer's data; the bytes copied.
std::size_t utarvo_stream_read_into(tcb* t, std::uint8_t* buffer, std::size_t size, int* error);
// The acknowledgement number and the advertised window every outgoing segment carries.
std::uint32_t utarvo_stream_ack_number(const tcb* t);
std::uint16_t utarvo_stream_advertised_window(const tcb* t);

// --- Wire format ---

// Parses a window header; false when it is refused (too short for its type, or type 0).
bool tarvo_stream_tcb_read_window(IBuffer& in, stream_window_header& h);
bool tarvo_stream_tcb_read_window(const std::uint8_t* bytes, std::size_t size,
                                  stream_window_header& h);
// The reset answer to a segment of a tag that has no stream.
stream_window_header tarvo_stream_tcb_make_reset_reply(const stream_window_header& received);
// Writes the header: 14 bytes, 16 for ACK (with `window`), 28 for types with bit 0x80 (with
// the options block: `options` bytes when given, else from h.options). False when out is full.
bool tarvo_stream_tcb_encode_header(const stream_window_header& h, OBuffer& out,
                                    const std::uint8_t* options = nullptr);
// Writes the 14-byte options block of a SYN or SYN|ACK.
bool tarvo_stream_tcb_encode_options(const stream_config& c, OBuffer& out);

// --- Engine internals ---

void tarvo_stream_tcb_set_state(tcb* t, std::int32_t state);
void tarvo_stream_tcb_apply_options(tcb* t, const stream_config& peer);
void tarvo_stream_tcb_init_congestion(tcb* t);
bool tarvo_stream_tcb_send_syn(tcb* t, std::uint8_t type);
bool tarvo_stream_tcb_send_reset(tcb* t);
bool tarvo_stream_tcb_fin_acked(const tcb* t, std::uint32_t ack);
void tarvo_stream_tcb_handle_fin(tcb* t, std::uint32_t seq);
void tarvo_stream_tcb_data_tick(tcb* t, bool timerFired);
void tarvo_stream_tcb_ack_tick(tcb* t, bool forceAck);
std::size_t tarvo_stream_tcb_write(tcb* t, const std::uint8_t* data, std::size_t length);
void tarvo_stream_tcb_check_xmit(tcb* t);
bool tarvo_stream_tcb_send_data(tcb* t, std::uint32_t seq, const std::uint8_t* data,
                                std::size_t size, std::uint16_t isRetrans, int slot);
void tarvo_stream_tcb_accept_segment(tcb* t, const stream_window_header& h,
                                     const std::uint8_t* data, std::size_t length,
                                     const stream_sack_pair* pairs, std::size_t pairCount);
bool tarvo_stream_tcb_ack_range(tcb* t, std::uint32_t ix, std::uint32_t n);
void tarvo_stream_tcb_enter_fast_recovery(tcb* t);
std::size_t tarvo_stream_tcb_read_pointer(tcb* t, const std::uint8_t** data, int* error);
bool tarvo_stream_tcb_ack_read(tcb* t, const std::uint8_t* data, std::size_t length);
bool tarvo_stream_tcb_has_more(tcb* t);
void tarvo_stream_tcb_free_buffers(tcb* t);
void tarvo_stream_tcb_stat_add(stream_stat32& s, std::uint32_t v);
void tarvo_stream_tcb_stat_add(stream_stat16& s, std::uint16_t v);
// The integer part of the congestion window, never below 0.
std::int32_t tarvo_stream_tcb_cwnd_segments(const tcb* t);
// The next initiator and responder ids (1..65535, then around again).
std::uint16_t tarvo_stream_tcb_next_cp_id();
std::uint16_t tarvo_stream_tcb_next_sp_id();

}  // namespace tarvo
