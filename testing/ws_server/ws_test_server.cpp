/*
 * Runs a WebSocket server on its own thread so that a test can drive it and watch it, and adds two
 * bare TCP sockets that stand for peers that stay silent or refuse. Library callbacks run on the
 * server thread and record what happens in Impl under one mutex, then signal a condition variable
 * on which the waitFor calls sleep. Control flows the other way through onServerThread, which
 * posts an action to the server's event loop and waits for its result. A server must be started
 * before connections can be acted on, and stopping joins the thread before the endpoint is freed.
 */
#include "ws_server/ws_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace tarvo::test {

namespace {
using Server = websocketpp::server<websocketpp::config::asio>;
using Hdl = websocketpp::connection_hdl;
}  // namespace

struct WsTestServer::Impl {
  std::unique_ptr<Server> server;  // made by start, freed by stop (closing every socket)
  std::thread thread;
  std::string address;
  std::uint16_t port = 0;
  // Written under the mutex: set just before the thread starts and cleared as the first step of
  // stop, so a second stop returns at once.
  bool running = false;

  // Guards every field below it. It is mutable, like the condition variable, so that const getters
  // and waits can lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool echo = true;
  Admission admission = Admission::accept;
  int turnedAway = 0;
  // Only grows, so an index stays a connection's number after it closes. The handles are weak
  // pointers and keep no connection alive.
  std::vector<Hdl> opened;  // by connection number
  // Handles are weak pointers without an ordering of their own; owner_less compares their control
  // blocks, which still works once the connection has expired.
  std::map<Hdl, int, std::owner_less<Hdl>> numbers;
  std::map<int, bool> isOpen;
  // Connections that do not read: no read is outstanding to keep them alive.
  std::map<int, Server::connection_ptr> paused;
  std::vector<Message> received;
  std::vector<Closed> closed;

  // The caller must hold the mutex. Gives -1 for a handle that never reached onOpen.
  int numberOf(Hdl hdl) const {
    auto it = numbers.find(hdl);
    return it == numbers.end() ? -1 : it->second;
  }

  // Runs once the TCP connection is accepted, before anything is read from it.
  void onTcpAccepted(Hdl hdl) {
    std::lock_guard<std::mutex> guard(mutex);
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    if (ec) return;
    websocketpp::lib::asio::error_code aec;
    // Admission is read at two moments: drop is decided here, refuse only in onValidate. A
    // connection accepted here under accept is still refused if the setting changes to refuse
    // before its handshake is validated.
    if (admission != Admission::drop) {
      // Answers go out as they are written, as a server's socket for small messages does.
      con->get_raw_socket().set_option(websocketpp::lib::asio::ip::tcp::no_delay(true), aec);
      return;
    }
    con->get_raw_socket().shutdown(websocketpp::lib::asio::ip::tcp::socket::shutdown_both, aec);
    con->get_raw_socket().close(aec);
    ++turnedAway;
    changed.notify_all();
  }

  bool onValidate(Hdl) {
    std::lock_guard<std::mutex> guard(mutex);
    if (admission != Admission::refuse) return true;
    ++turnedAway;
    changed.notify_all();
    return false;
  }

  void onOpen(Hdl hdl) {
    std::lock_guard<std::mutex> guard(mutex);
    // The size before the push is the new number: with two connections opened so far, the next one
    // gets 2.
    const int number = static_cast<int>(opened.size());
    opened.push_back(hdl);
    numbers[hdl] = number;
    isOpen[number] = true;
    changed.notify_all();
  }

  void onClose(Hdl hdl) {
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = server->get_con_from_hdl(hdl, ec);
    std::lock_guard<std::mutex> guard(mutex);
    const int number = numberOf(hdl);
    // A connection that never opened has no number and leaves no record.
    if (number < 0) return;
    isOpen[number] = false;
    Closed record;
    record.connection = number;
    // If the handle no longer resolves, the record is still added, with codes 0 and an empty
    // reason, so waitForClosed counts it.
    if (con) {
      record.remoteCode = con->get_remote_close_code();
      record.remoteReason = con->get_remote_close_reason();
      record.localCode = con->get_local_close_code();
    }
    closed.push_back(record);
    changed.notify_all();
  }

  void onMessage(Hdl hdl, Server::message_ptr message) {
    bool sendBack = false;
    {
      std::lock_guard<std::mutex> guard(mutex);
      Message record;
      record.connection = numberOf(hdl);
      record.binary = message->get_opcode() == websocketpp::frame::opcode::binary;
      // Copied rather than moved out, because the echo below sends the same payload again.
      record.payload = message->get_payload();
      received.push_back(std::move(record));
      sendBack = echo;
      changed.notify_all();
    }
    // The echo goes out after the message was recorded and the lock released, so a client that has
    // its echo can rely on the message being in received().
    if (sendBack) {
      websocketpp::lib::error_code ec;
      server->send(hdl, message->get_payload(), message->get_opcode(), ec);
    }
  }

  // Runs `action` on the server thread with the connection's handle and waits for it.
  bool onServerThread(int connection, std::function<bool(Server&, Hdl)> action) {
    Hdl hdl;
    Server* target = nullptr;
    {
      std::lock_guard<std::mutex> guard(mutex);
      // The range test comes first, so opened is not indexed out of bounds and isOpen[connection]
      // finds an existing entry instead of inserting one.
      if (!running || connection < 0 || connection >= static_cast<int>(opened.size()) ||
          !isOpen[connection]) {
        return false;
      }
      hdl = opened[connection];
      target = server.get();
    }
    // Shared with the posted handler, because this call may time out and return while the handler
    // is still queued; the promise must then outlive this frame. For the same reason actions
    // capture their arguments by value.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    target->get_io_service().post(
        [done, hdl, action, target]() { done->set_value(action(*target, hdl)); });
    // The mutex is free during this wait, which matters because callbacks and the setReading
    // action lock it on the server thread. False here means only that no result came in time; the
    // action may still run later.
    if (result.wait_for(kDefaultWait) != std::future_status::ready) return false;
    return result.get();
  }

  // The predicate runs with the mutex held, so it must read the fields directly; calling a public
  // getter from it would lock the same mutex twice. A condition that already holds returns true
  // without waiting, and at time-out the predicate's last value is returned.
  template <class Predicate>
  bool waitUntil(std::chrono::milliseconds wait, Predicate predicate) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, wait, predicate);
  }
};

WsTestServer::WsTestServer() : impl_(std::make_unique<Impl>()) {}

// A std::thread destroyed while joinable ends the process, so the thread has to be joined here if
// the test did not call stop.
WsTestServer::~WsTestServer() { stop(); }

bool WsTestServer::start(const std::string& address) {
  // Starting again while running returns false and leaves the running server as it is.
  if (impl_->running || impl_->server) return false;
  impl_->server = std::make_unique<Server>();
  Server& server = *impl_->server;
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  // Frees the half-built endpoint, so that a later start passes the check above.
  auto fail = [this]() {
    impl_->server.reset();
    return false;
  };
  websocketpp::lib::error_code ec;
  server.init_asio(ec);
  if (ec) return fail();
  server.set_reuse_addr(true);
  // The handlers hold a plain pointer to Impl, which works because Impl owns the endpoint and the
  // thread is joined before either goes away. They are set before accepting begins so that no
  // connection misses them.
  server.set_tcp_pre_init_handler([impl = impl_.get()](Hdl hdl) { impl->onTcpAccepted(hdl); });
  server.set_validate_handler([impl = impl_.get()](Hdl hdl) { return impl->onValidate(hdl); });
  server.set_open_handler([impl = impl_.get()](Hdl hdl) { impl->onOpen(hdl); });
  server.set_close_handler([impl = impl_.get()](Hdl hdl) { impl->onClose(hdl); });
  server.set_message_handler([impl = impl_.get()](Hdl hdl, Server::message_ptr message) {
    impl->onMessage(hdl, std::move(message));
  });

  websocketpp::lib::asio::error_code aec;
  auto ip = websocketpp::lib::asio::ip::make_address(address, aec);
  if (aec) return fail();
  server.listen(websocketpp::lib::asio::ip::tcp::endpoint(ip, 0), ec);
  if (ec) return fail();
  server.start_accept(ec);
  if (ec) return fail();
  // The endpoint was bound to port 0, so the port the system chose can be read only after listen.
  impl_->port = server.get_local_endpoint(aec).port();
  if (aec) return fail();
  impl_->address = address;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->running = true;
  }
  impl_->thread = std::thread([impl = impl_.get()]() {
    pthread_setname_np(pthread_self(), "WsTestServer");
    // An exception thrown by a handler leaves run(), and the loop enters it again so that one
    // failure does not end the server. A normal return, or an exception after stop, ends the
    // thread.
    for (;;) {
      try {
        impl->server->run();
        return;
      } catch (...) {
        if (impl->server->stopped()) return;
      }
    }
  });
  return true;
}

void WsTestServer::stop() {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (!impl_->running) return;
    impl_->running = false;
  }
  // Called without the mutex: a callback in progress may need it to finish, and joining while
  // holding it would deadlock.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    // These pointers own connections whose sockets belong to the endpoint's event loop, so they
    // must be released before the endpoint is freed.
    impl_->paused.clear();
  }
  // Freeing the endpoint closes every socket now, so clients see the end at once.
  impl_->server.reset();
}

std::uint16_t WsTestServer::port() const { return impl_->port; }

std::string WsTestServer::url(const std::string& path) const {
  // An IPv6 address goes in brackets.
  const std::string host =
      impl_->address.find(':') != std::string::npos ? "[" + impl_->address + "]" : impl_->address;
  // Without the brackets, the colons of an IPv6 host could not be told from the one before the
  // port: ::1 becomes [::1].
  return "ws://" + host + ":" + std::to_string(impl_->port) + path;
}

void WsTestServer::setEcho(bool echo) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->echo = echo;
}

void WsTestServer::setAdmission(Admission admission) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->admission = admission;
}

int WsTestServer::openedCount() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return static_cast<int>(impl_->opened.size());
}

int WsTestServer::openCount() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  int count = 0;
  // Closed connections stay in the map as false, so with three opened and number 1 closed the sum
  // is 2.
  for (const auto& entry : impl_->isOpen) count += entry.second ? 1 : 0;
  return count;
}

int WsTestServer::turnedAwayCount() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->turnedAway;
}

// The count is a total since construction, not a number of new events; as it never falls, an
// opening that came before the call is not missed. The other waits work the same way.
bool WsTestServer::waitForOpened(int count, std::chrono::milliseconds wait) const {
  return impl_->waitUntil(wait, [&] { return static_cast<int>(impl_->opened.size()) >= count; });
}

bool WsTestServer::waitForTurnedAway(int count, std::chrono::milliseconds wait) const {
  return impl_->waitUntil(wait, [&] { return impl_->turnedAway >= count; });
}

std::vector<WsTestServer::Message> WsTestServer::received() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->received;
}

std::vector<WsTestServer::Message> WsTestServer::received(std::size_t first) const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // An iterator past the end would be undefined, so this check comes first. With five messages,
  // first = 2 gives the last three and first = 5 gives none.
  if (first >= impl_->received.size()) return {};
  return std::vector<Message>(impl_->received.begin() + static_cast<std::ptrdiff_t>(first),
                              impl_->received.end());
}

bool WsTestServer::waitForReceived(std::size_t count, std::chrono::milliseconds wait) const {
  return impl_->waitUntil(wait, [&] { return impl_->received.size() >= count; });
}

std::vector<WsTestServer::Closed> WsTestServer::closed() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->closed;
}

bool WsTestServer::waitForClosed(std::size_t count, std::chrono::milliseconds wait) const {
  return impl_->waitUntil(wait, [&] { return impl_->closed.size() >= count; });
}

// True means that the library took the message for sending, not that the client has received it.
bool WsTestServer::send(int connection, const std::string& payload, bool binary) {
  return impl_->onServerThread(connection, [payload, binary](Server& server, Hdl hdl) {
    websocketpp::lib::error_code ec;
    server.send(hdl, payload,
                binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text, ec);
    return !ec;
  });
}

// True means that the closing handshake was started; waitForClosed tells when the connection has
// ended.
bool WsTestServer::close(int connection, std::uint16_t code, const std::string& reason) {
  return impl_->onServerThread(connection, [code, reason](Server& server, Hdl hdl) {
    websocketpp::lib::error_code ec;
    server.close(hdl, code, reason, ec);
    return !ec;
  });
}

bool WsTestServer::drop(int connection) {
  return impl_->onServerThread(connection, [](Server& server, Hdl hdl) {
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = server.get_con_from_hdl(hdl, ec);
    if (ec) return false;
    websocketpp::lib::asio::error_code aec;
    con->get_raw_socket().shutdown(websocketpp::lib::asio::ip::tcp::socket::shutdown_both, aec);
    // This overwrites the error of the shutdown, so only the outcome of the close decides the
    // result.
    con->get_raw_socket().close(aec);
    return !aec;
  });
}

bool WsTestServer::setReading(int connection, bool reading) {
  Impl* impl = impl_.get();
  return impl_->onServerThread(connection, [impl, connection, reading](Server& server, Hdl hdl) {
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = server.get_con_from_hdl(hdl, ec);
    if (ec) return false;
    std::lock_guard<std::mutex> guard(impl->mutex);
    if (reading) {
      // Drops the extra reference; con keeps the connection alive until reading has been asked for
      // again. Erasing a connection that was not paused does nothing.
      impl->paused.erase(connection);
      return !con->resume_reading();
    }
    websocketpp::lib::asio::error_code aec;
    con->get_raw_socket().set_option(websocketpp::lib::asio::socket_base::receive_buffer_size(4096),
                                     aec);
    // Stored before the pause, since a connection without an outstanding read would otherwise lose
    // what keeps it alive.
    impl->paused[connection] = con;
    // pause_reading is evaluated first, so reading is paused even when the buffer size could not
    // be set; the result is then false.
    return !con->pause_reading() && !aec;
  });
}

bool WsTestServer::ping(int connection, int count, const std::string& payload) {
  return impl_->onServerThread(connection, [count, payload](Server& server, Hdl hdl) {
    // All pings are queued within one event-loop handler, so no other callback runs between them.
    // The first error ends the loop with earlier pings already queued; a count of 0 sends nothing
    // and returns true.
    for (int i = 0; i < count; ++i) {
      websocketpp::lib::error_code ec;
      server.ping(hdl, payload, ec);
      if (ec) return false;
    }
    return true;
  });
}

namespace {
// A TCP socket bound to 127.0.0.1 on a free port, listening when asked; -1 on failure.
int boundLoopbackSocket(bool listening, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // The steps run in order and stop at the first failure; listen is skipped unless asked for.
  // getsockname comes last because it replaces port 0 in address with the port that bind picked.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  // Reached only on success, so after a failure the caller's port keeps its value, 0 for both
  // classes below.
  port = ntohs(address.sin_port);
  return fd;
}
}  // namespace

// Connects complete without an accept call because the kernel queues them, up to roughly the
// backlog of 16 given to listen.
SilentTcpListener::SilentTcpListener() { fd_ = boundLoopbackSocket(true, port_); }

SilentTcpListener::~SilentTcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentTcpListener::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

// Keeping the descriptor open is what reserves the port; without it another process could take the
// port and answer.
RefusingTcpPort::RefusingTcpPort() { fd_ = boundLoopbackSocket(false, port_); }

RefusingTcpPort::~RefusingTcpPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingTcpPort::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tarvo::test
