/*
 * Plays the gateway end of web-socket connections on one thread, which takes messages from the
 * shared test server in batches and handles them one by one. The first message of a connection is
 * treated as its handshake and turned into a reply by answerGwConnU; later ones go to the data
 * callback or are echoed. Counters, packet lists, knobs and callback are shared with the test's
 * threads under mutex_, which is released before the callback runs or a message is sent. The wait
 * methods poll this state through the getters, except waitForClosed, which asks the server.
 */
#include "gateway/fake_gateway_ws.h"

#include <algorithm>

#include "ws_server/ws_test_server.h"

namespace tarvo::test {

FakeGatewayWs::FakeGatewayWs() : server_(std::make_unique<WsTestServer>()) {
  server_->setEcho(false);
}

FakeGatewayWs::~FakeGatewayWs() { stop(); }

void FakeGatewayWs::setKnobs(const Knobs& knobs) {
  std::lock_guard<std::mutex> guard(mutex_);
  knobs_ = knobs;
  // Admission is decided at the upgrade, before there is a message for the loop to handle, so this
  // knob is passed on at once.
  server_->setAdmission(knobs.refuseUpgrade ? WsTestServer::Admission::refuse
                                            : WsTestServer::Admission::accept);
}

void FakeGatewayWs::setDataCallback(DataCallback callback) {
  std::lock_guard<std::mutex> guard(mutex_);
  callback_ = std::move(callback);
}

bool FakeGatewayWs::start(const std::string& address) {
  if (!server_->start(address)) return false;
  // Cleared before the thread exists; after an earlier stop the new loop would otherwise end
  // immediately.
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void FakeGatewayWs::stop() {
  stopping_ = true;
  // The loop uses the server, so it is joined before the server stops. A data callback must not
  // call this, as it runs on the thread being joined.
  if (thread_.joinable()) thread_.join();
  server_->stop();
}

std::string FakeGatewayWs::url() const { return server_->url("/gateway"); }

void FakeGatewayWs::loop() {
  std::size_t seen = 0;
  // `seen` counts the messages already handled. With 3 handled the loop waits for a 4th; if two
  // have come by then, both are fetched and `seen` becomes 5.
  while (!stopping_) {
    // Woken by each message; the short time-out only lets `stop` end the loop.
    if (!server_->waitForReceived(seen + 1, std::chrono::milliseconds(20))) continue;
    const std::vector<WsTestServer::Message> messages = server_->received(seen);
    Knobs knobs;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // One copy serves the whole batch, so a setKnobs during it takes effect with the next batch.
      knobs = knobs_;
    }
    for (const WsTestServer::Message& message : messages) {
      handle(message.connection, message.payload, knobs);
    }
    seen += messages.size();
  }
}

void FakeGatewayWs::handle(int connection, const std::string& payload, const Knobs& knobs) {
  const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  bool first = false;
  DataCallback callback;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Copied so that it can run without the lock: a callback may call received or answered, which
    // take the same non-recursive mutex.
    callback = callback_;
    if (connection < 0) return;
    // The list index is the connection number: if connection 2 speaks first, three lists exist and
    // the first two are empty.
    if (packets_.size() <= static_cast<std::size_t>(connection)) packets_.resize(connection + 1);
    first = std::find(handshaken_.begin(), handshaken_.end(), connection) == handshaken_.end();
    if (first) {
      // Marked before the request is judged, so a connection has one handshake attempt even when
      // that is refused.
      handshaken_.push_back(connection);
    } else if (knobs.record) {
      packets_[connection].push_back(bytes);
    }
  }
  if (!first) {
    if (callback) {
      // The reply function holds `this` and the connection number by value; a copy kept by the
      // callback must not be used after this object is gone.
      callback(connection, bytes, [this, connection](const std::vector<std::uint8_t>& packet) {
        return server_->send(connection, std::string(packet.begin(), packet.end()), true);
      });
      return;
    }
    if (knobs.echo) server_->send(connection, payload, true);
    return;
  }
  const std::vector<std::uint8_t> reply = answerGwConnU(bytes, knobs.gateway);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted before anything is sent, so a client that has its reply finds the count already
    // raised. A valid request counts as answered whatever `knobs.answer` then does with it.
    if (reply.empty()) {
      ++refused_;
    } else {
      ++answered_;
    }
  }
  if (reply.empty()) {
    server_->close(connection, 1008, "bad handshake");
    return;
  }
  switch (knobs.answer) {
    case Answer::reply:
      server_->send(connection, std::string(reply.begin(), reply.end()), true);
      break;
    case Answer::oversize: {
      // The real reply sits at the front and zeros fill the rest, up to 65557 bytes.
      std::string big(kReplyBufferSize + 1, '\0');
      std::copy(reply.begin(), reply.end(), big.begin());
      server_->send(connection, big, true);
      break;
    }
    case Answer::text:
      // Text frames must be valid UTF-8, so the gateway says something instead of a packet.
      server_->send(connection, "not a packet", false);
      break;
    case Answer::close:
      server_->close(connection, knobs.closeCode, "gateway closes");
      return;
    case Answer::none:
      return;
  }
  // The oversize and text answers also reach this point, but a burst follows only a proper reply.
  if (knobs.answer != Answer::reply) return;
  for (std::size_t i = 0; i < knobs.burst; ++i) {
    const std::vector<std::uint8_t> packet = makeDataPacket(
        1, 2, std::max<std::size_t>(knobs.burstSize, 16), static_cast<std::uint8_t>(i));
    server_->send(connection, std::string(packet.begin(), packet.end()), true);
  }
}

int FakeGatewayWs::answered() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return answered_;
}

int FakeGatewayWs::refused() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return refused_;
}

int FakeGatewayWs::turnedAway() const { return server_->turnedAwayCount(); }

std::vector<std::vector<std::uint8_t>> FakeGatewayWs::received(int connection) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (connection < 0 || static_cast<std::size_t>(connection) >= packets_.size()) return {};
  return packets_[connection];
}

template <class P>
bool FakeGatewayWs::waitUntil(P predicate, std::chrono::milliseconds wait) const {
  // The server's waits are per event kind; this polls the combined state in short steps.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Tested before the deadline, so a zero wait still gets one look. The predicates lock mutex_
  // through the getters; callers must not hold it.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool FakeGatewayWs::waitForPackets(int connection, std::size_t count,
                                   std::chrono::milliseconds wait) const {
  return waitUntil([&] { return received(connection).size() >= count; }, wait);
}

bool FakeGatewayWs::waitForAnswered(int count, std::chrono::milliseconds wait) const {
  return waitUntil([&] { return answered() >= count; }, wait);
}

std::vector<std::uint16_t> FakeGatewayWs::clientCloseCodes() const {
  std::vector<std::uint16_t> codes;
  for (const auto& closed : server_->closed()) codes.push_back(closed.remoteCode);
  return codes;
}

bool FakeGatewayWs::waitForClosed(std::size_t count, std::chrono::milliseconds wait) const {
  return server_->waitForClosed(count, wait);
}

}  // namespace tarvo::test
