/*
 * Presents a Framing as the connection that upper layers use, and holds the base connection's
 * name, URL, version and open flag. Data calls go straight to the framing, and its result codes
 * are translated into the connection's own results or, for send, into a byte count. The
 * createAdapter functions check their source, build the adapter and copy the device's version and
 * URL into it before handing it out. The base's lock_ guards only the stored fields; calls into
 * the framing are made without it.
 */
#include "app/common/connection/framing_connection_adapter.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include "app/clientpeer/clientpeer_connect_data.h"
#include "base/log.h"
#include "base/logstack.h"
#include "comm/framing/framing.h"
#include "util/buffer.h"

namespace tarvo {

TARVO_LOG_MODULE(CONNECTION)

bool AbstractConnection::close() {
  std::lock_guard<std::mutex> guard(lock_);
  open_ = false;
  return true;
}

bool AbstractConnection::isOpen() {
  std::lock_guard<std::mutex> guard(lock_);
  return open_;
}

bool AbstractConnection::isOtherPeerMicroDevice() { return false; }

std::string AbstractConnection::getCustomUrl() {
  std::lock_guard<std::mutex> guard(lock_);
  if (TLOG_ENABLED(user1)) {
    if (customUrl_.empty()) {
      TLOG(user1) << "Custom url (override) accessed, but empty";
    } else {
      TLOG(user1) << "Custom url (override) accessed: '" << customUrl_ << "'";
    }
  }
  return customUrl_;
}

std::string AbstractConnection::getMicroVersion() {
  std::lock_guard<std::mutex> guard(lock_);
  return microVersion_;
}

void AbstractConnection::setName(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  name_ = name;
}

std::string AbstractConnection::getName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return name_;
}

void AbstractConnection::setCustomUrl(const std::string& url) {
  std::lock_guard<std::mutex> guard(lock_);
  customUrl_ = url;
}

void AbstractConnection::setMicroVersion(const std::string& version) {
  std::lock_guard<std::mutex> guard(lock_);
  microVersion_ = version;
}

FramingConnectionAdapter::FramingConnectionAdapter(std::shared_ptr<Framing> framing,
                                                   bool microDevice)
    : framing_(std::move(framing)), microDevice_(microDevice) {
  // Construction and destruction accept an empty framing, but the calls in between use framing_
  // unchecked, so one must be given. createAdapter keeps to this by refusing a source without it.
  if (framing_) setName(framing_->id());
  TLOG(trace) << "Created framing connection adapter " << static_cast<const void*>(this)
              << ", udev=" << (microDevice_ ? 1 : 0);
}

// Closes the framing even when others still share it, so they are left with a closed one. The
// three counts are taken before the close, after it and after the reset: a sole owner logs 1/1/0,
// and a last number above 0 tells how many other holders remain. The weak pointer makes that last
// reading possible without owning the framing.
FramingConnectionAdapter::~FramingConnectionAdapter() {
  if (!framing_) return;
  const bool openBefore = framing_->isOpen();
  const long countBefore = framing_.use_count();
  framing_->framingClose();
  const bool openAfter = framing_->isOpen();
  const long countAfter = framing_.use_count();
  std::weak_ptr<Framing> watch = framing_;
  framing_.reset();
  TLOG(debug) << "Framing reset (isOpen:" << openBefore << "/" << openAfter
              << ") refcounts: " << countBefore << "/" << countAfter << "/" << watch.use_count();
}

// SEND_BUSY falls under the default here and would read as a failure, which is why send()
// translates its own results.
int FramingConnectionAdapter::mapResult(FramingResult result) {
  switch (result) {
    case FramingResult::OK:
      return kOk;
    case FramingResult::NONE_AVAIL:
      return kNoneAvailable;
    case FramingResult::CLOSED:
      return kClosed;
    default:
      return kFailed;
  }
}

int FramingConnectionAdapter::waitForData(std::int64_t microseconds) {
  // The division drops the remainder: 1500 becomes 1, and a wait of 0 to 999 microseconds becomes
  // 0.
  return mapResult(framing_->waitForData(static_cast<std::int32_t>(microseconds / 1000)));
}

int FramingConnectionAdapter::receive(std::uint8_t* buffer, std::size_t capacity,
                                      std::size_t& length, std::uint16_t* tag) {
  std::uint16_t localTag = 0;
  OBuffer out(buffer, capacity);
  const FramingResult result = framing_->recv(out, tag ? tag : &localTag, 0, nullptr);
  // The length comes from how far recv moved the position, so it is set on failing results too and
  // is 0 when the position has not moved.
  length = static_cast<std::size_t>(out.position() - out.begin());
  return mapResult(result);
}

int FramingConnectionAdapter::send(const std::uint8_t* data, std::size_t length,
                                   std::uint16_t tag) {
  TLOG(trffc) << "send(), this=" << description() << ", len=" << length;
  // The framing sends from the buffer's start to its position: the whole length is payload.
  OBuffer out(const_cast<std::uint8_t*>(data), length);
  out.goTo(out.begin() + length);
  const FramingResult result = framing_->send(out, tag, false, nullptr);
  TLOG(user2) << "send, res: " << static_cast<int>(result);
  // A send counts as all or nothing: OK reports the full length, never a part of it. Busy gives 0
  // so that the caller can offer the same bytes again, and the other results give -1.
  switch (result) {
    case FramingResult::OK:
      return static_cast<int>(length);
    case FramingResult::SEND_BUSY:
      return 0;
    case FramingResult::CLOSED:
      TLOG(error) << "Framing was closed prior to sending " << static_cast<const void*>(this);
      return -1;
    default:
      TLOG(error) << "A framing error occurred when sending, ok was " << static_cast<int>(result);
      return -1;
  }
}

// The base flag is cleared first, whatever the framing answers; the result is true only when the
// framing reports CLOSED.
bool FramingConnectionAdapter::close() {
  TLOG(debug) << "CLOSE " << description();
  AbstractConnection::close();
  return framing_->framingClose() == FramingResult::CLOSED;
}

bool FramingConnectionAdapter::isClosed() { return framing_->isClosed(); }

// Asks the framing and not the base's open_ flag, so a close that did not come through this
// adapter shows as well.
bool FramingConnectionAdapter::isOpen() { return framing_->isOpen(); }

bool FramingConnectionAdapter::isOtherPeerMicroDevice() {
  TLOG(trace) << "isOtherPeerMicroDevice() returns " << (microDevice_ ? 1 : 0);
  return microDevice_;
}

std::string FramingConnectionAdapter::getCustomUrl() { return AbstractConnection::getCustomUrl(); }

// This call does not return: it dumps the stack and ends the process with status 1.
std::shared_ptr<Framing> FramingConnectionAdapter::framing() {
  TLOG(fatal) << "Never here point reached: "
              << "framing() always used";
  logStackDump(-1, __FILE__, __LINE__);
  std::exit(1);
}

std::string FramingConnectionAdapter::description() const {
  std::ostringstream out;
  const std::string name = getName();
  out << "[";
  if (!name.empty()) out << name << " ";
  out << "<" << static_cast<const void*>(this) << ">]";
  return out.str();
}

bool createAdapter(std::shared_ptr<AbstractConnection>& connection, const AdapterSource& source) {
  if (!source.framing) return false;
  if (source.stateNone) {
    TLOG(error) << "only micro devices supported";
    return false;
  }
  TLOG(trace) << "Creating framing based on connection data (udev=" << 1 << "): " << source.printed;
  // A source with stateNone was refused above, so the micro device flag is always true here.
  auto adapter = std::make_shared<FramingConnectionAdapter>(source.framing, true);
  if (source.version) adapter->setMicroVersion(*source.version);
  if (source.url) {
    adapter->setCustomUrl(*source.url);
    TLOG(info) << "Using device custom html dd url '" << *source.url << "'";
  } else {
    TLOG(debug) << "No custom url override from device";
  }
  // Assigned last, so the caller receives an adapter with version and URL in place, and its own
  // pointer stays untouched on each failing return.
  connection = std::move(adapter);
  return true;
}

bool createAdapter(std::shared_ptr<AbstractConnection>& connection, ClientPeerConnectData& data,
                   const ConnectDataFraming& makeFraming) {
  AdapterSource source;
  // An empty makeFraming leaves the framing null, so the call at the end returns false.
  if (makeFraming) source.framing = makeFraming(data, std::string());
  source.stateNone = data.state() == ClientPeerConnectData::U_NONE;
  const MicroInfo::Entries& info = data.microInfo().entries();
  if (const auto version = info.find(MicroInfoKey::VERSION); version != info.end()) {
    source.version = version->second;
  }
  if (const auto url = info.find(MicroInfoKey::URL); url != info.end()) source.url = url->second;
  // Printed only when the trace line is written.
  if (source.framing && !source.stateNone && TLOG_ENABLED(trace)) source.printed = data.toString();
  return createAdapter(connection, source);
}

}  // namespace tarvo
