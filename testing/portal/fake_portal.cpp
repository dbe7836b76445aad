/*
 * Serves HTTPS on one background thread and gives each connection a single reply. A session runs
 * handshake, read, record and answer, and the fields of the PortalAnswer then select how it is
 * sent: a generated stream, a paced trickle, or one write that may end in a stall. Handlers run on
 * the server thread, so a slow one delays the other connections too. The handler maps and the
 * request log are shared with the test's threads under mutex_; stalled sessions and the plain
 * connection count are under heldMutex_.
 */
#include "portal/fake_portal.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/configuration.h"
#include "util/http_utils.h"

namespace tarvo::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// bodyBytes cuts only what is sent, while Content-Length gives the full size. For the 17-byte body
// "0\nAccount created" and bodyBytes 5, the head announces 17 and "0\nAcc" follows, so the client
// goes on waiting for 12 bytes.
std::string responseText(const PortalAnswer& answer, std::size_t bodyBytes,
                         bool withLength = true) {
  std::string reason(
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(answer.status))));
  // A status that Beast has no text for still needs a reason in the status line: 299 becomes
  // "HTTP/1.1 299 Status".
  if (reason.empty() || reason == "<unknown-status>") reason = "Status";
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
  if (withLength) text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (!answer.contentType.empty()) text += "Content-Type: " + answer.contentType + "\r\n";
  if (!answer.location.empty()) text += "Location: " + answer.location + "\r\n";
  for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += answer.body.substr(0, bodyBytes);
  return text;
}

}  // namespace

std::string PortalRequest::header(const std::string& name) const {
  // Works in any case because handle() stores the names in lower case.
  const auto it = headers.find(lowerCase(name));
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> PortalRequest::formField(const std::string& name) const {
  ParameterMap fields;
  // A body that does not parse and a field that is absent look the same to the caller.
  if (!parseQueryString(body, fields)) return std::nullopt;
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

// The network side: one thread running an io_context with the TLS and the plain acceptor.
class FakePortal::Server {
 public:
  // Both listeners are bound and the first accepts queued before the thread starts. That order
  // lets port() work as soon as the constructor returns, and gives run() work to wait for; with
  // none it would return at once.
  Server(FakePortal& portal, const Options& options)
      : portal_(portal), tls_(asio::ssl::context::tls_server) {
    std::string certPem, keyPem;
    portal.pki_.serverCertificate(options.certificate, certPem, keyPem);
    tls_.use_certificate_chain(asio::buffer(certPem));
    tls_.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    // Port 0 asks the system for a free port, so binding this same endpoint twice gives two
    // different ports.
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
    plainAcceptor_.open(loopback.protocol());
    plainAcceptor_.bind(loopback);
    plainAcceptor_.listen();
    accept();
    acceptPlain();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Server() {
    // stop() makes run() return without waiting for pending operations. Only after the join is it
    // certain that no handler still uses this object.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> guard(heldMutex_);
    // Dropping the last references closes the stalled connections.
    held_.clear();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::uint16_t plainPort() const { return plainAcceptor_.local_endpoint().port(); }
  std::size_t plainConnections() const {
    std::lock_guard<std::mutex> guard(heldMutex_);
    return plainConnections_;
  }

 private:
  // One TLS connection. Each pending operation captures a shared_ptr to the session, which keeps
  // it alive; once nothing is pending and hold() has not stored it, it is destroyed and its socket
  // closes.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(Server& server, tcp::socket socket)
        : server_(server), stream_(std::move(socket), server.tls_) {
      // A request body over 1 MiB fails the read and takes the 400 path in handle().
      parser_.body_limit(1024 * 1024);
    }

    void run() {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                if (!error) self->read();
                              });
    }

   private:
    void read() {
      http::async_read(stream_, buffer_, parser_,
                       [self = shared_from_this()](const boost::system::error_code& error,
                                                   std::size_t) { self->handle(error); });
    }

    void handle(const boost::system::error_code& error) {
      PortalRequest request;
      PortalAnswer answer;
      if (error) {
        if (error == http::error::end_of_stream || error == asio::error::eof ||
            error == asio::ssl::error::stream_truncated) {
          return;  // the client went away without a request
        }
        answer.status = 400;
        answer.body = "Bad request";
        server_.portal_.record(request);
      } else {
        const auto& message = parser_.get();
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
          // When a header is repeated, the last value replaces the earlier ones.
          request.headers[lowerCase(std::string(field.name_string()))] = std::string(field.value());
        }
        request.body = message.body();
        // Recording comes before answering, so a test that has received its reply will find the
        // request in requests().
        server_.portal_.record(request);
        answer = server_.portal_.answer(request);
      }
      // The order of these checks sets the priority: streamBytes wins over tricklePerSecond, and
      // both win over stallAfter.
      if (answer.streamBytes > 0) {
        out_ = responseText(answer, 0, false);
        streamLeft_ = answer.streamBytes;
        asio::async_write(
            stream_, asio::buffer(out_),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
              if (!error) self->streamMore();
            });
        return;
      }
      if (answer.tricklePerSecond > 0) {
        // Only the head goes out here, with the whole body's length; trickleMore() sends the body
        // in pieces.
        out_ = responseText(answer, 0);
        trickle_ = answer.body;
        tricklePerSecond_ = answer.tricklePerSecond;
        asio::async_write(
            stream_, asio::buffer(out_),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
              if (!error) self->trickleMore();
            });
        return;
      }
      std::size_t bodyBytes = answer.body.size();
      // A stallAfter of 0 sends just the head. One beyond the end of the body sends all of it, yet
      // the connection is still held.
      if (answer.stallAfter) bodyBytes = std::min(bodyBytes, *answer.stallAfter);
      out_ = responseText(answer, bodyBytes);
      const bool stall = answer.stallAfter.has_value();
      asio::async_write(
          stream_, asio::buffer(out_),
          [self = shared_from_this(), stall](const boost::system::error_code&, std::size_t) {
            if (stall) {
              // Without this reference the session would end with the handler and close the
              // socket, and the client would see a broken reply instead of a stall.
              self->server_.hold(self);
              return;
            }
            boost::system::error_code ignored;
            // The TCP socket is closed directly, with no TLS shutdown exchange. Errors are ignored
            // because the client may already have gone.
            self->stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
            self->stream_.lowest_layer().close(ignored);
          });
    }

    // Each write starts when the one before it has finished, so the client sets the pace and one
    // 64 KiB chunk serves the whole stream. For 150000 bytes the writes are 65536, 65536 and
    // 18928.
    void streamMore() {
      if (streamLeft_ == 0) return close();
      if (chunk_.empty()) chunk_.assign(64 * 1024, 'z');
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), streamLeft_));
      streamLeft_ -= n;
      asio::async_write(
          stream_, asio::buffer(chunk_.data(), n),
          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            if (!error) self->streamMore();
          });
    }

    // Sends one piece, waits a second and repeats. A 25-byte body at 10 a second goes out as 10,
    // 10 and 5 bytes, and the connection closes about three seconds after the first piece, as the
    // last one is also followed by a wait.
    void trickleMore() {
      if (trickle_.empty()) return close();
      const std::size_t n = std::min(tricklePerSecond_, trickle_.size());
      // The piece is kept in a member because asio::buffer only refers to the bytes, which must
      // stay in place until the write completes.
      out_ = trickle_.substr(0, n);
      trickle_.erase(0, n);
      asio::async_write(
          stream_, asio::buffer(out_),
          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            if (error) return;
            self->timer_.expires_after(std::chrono::seconds(1));
            self->timer_.async_wait([self](const boost::system::error_code& e) {
              if (!e) self->trickleMore();
            });
          });
    }

    void close() {
      boost::system::error_code ignored;
      stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.lowest_layer().close(ignored);
    }

    Server& server_;
    asio::ssl::stream<tcp::socket> stream_;
    // Takes its executor from stream_, so it must be declared after it.
    asio::steady_timer timer_{stream_.get_executor()};
    std::string trickle_;
    std::size_t tricklePerSecond_ = 0;
    std::uint64_t streamLeft_ = 0;
    std::string chunk_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    std::string out_;
  };

  // Each accepted connection queues the next accept; an error ends the loop.
  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
      if (error) return;
      std::make_shared<Session>(*this, std::move(socket))->run();
      accept();
    });
  }

  void acceptPlain() {
    plainAcceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
      if (error) return;
      {
        std::lock_guard<std::mutex> guard(heldMutex_);
        // Counted before the close, so a client that sees its connection closed is already in the
        // count.
        ++plainConnections_;
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      acceptPlain();
    });
  }

  void hold(std::shared_ptr<Session> session) {
    std::lock_guard<std::mutex> guard(heldMutex_);
    held_.push_back(std::move(session));
  }

  FakePortal& portal_;
  // Declared before the acceptors and the held sessions, so that it is destroyed after them: their
  // sockets need a living io_context.
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  tcp::acceptor plainAcceptor_{io_};
  mutable std::mutex heldMutex_;
  std::vector<std::shared_ptr<Session>> held_;  // stalled sessions, kept open until stop
  std::size_t plainConnections_ = 0;
  std::thread thread_;
};

FakePortal::FakePortal() : FakePortal(Options()) {}

FakePortal::FakePortal(const Options& options) {
  // Created in the body, when the PKI, the mutex and the maps that the server reaches through its
  // reference already exist.
  server_ = std::make_unique<Server>(*this, options);
  port_ = server_->port();
  plainPort_ = server_->plainPort();
}

// Stops and joins the server thread while the members it uses are still alive.
FakePortal::~FakePortal() { server_.reset(); }

std::string FakePortal::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FakePortal::plainUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(plainPort_) + path;
}

void FakePortal::becomeConfiguredPortal() const {
  Configuration::setUrlPortalHostName("127.0.0");
  Configuration::setUrlPortalDomain("1:" + std::to_string(port_));
}

bool FakePortal::writeCaBundle(const std::string& dataDir) const {
  std::error_code error;
  // Folders that already exist are not an error.
  std::filesystem::create_directories(dataDir + "/roots", error);
  if (error) return false;
  std::ofstream file(dataDir + "/roots/cacert.pem", std::ios::binary | std::ios::trunc);
  file << caPem();
  // The flush brings out write errors before the result is taken. A file that could not be opened
  // also gives false.
  return static_cast<bool>(file.flush());
}

void FakePortal::setHandler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  handlers_[path] = std::move(handler);
}

void FakePortal::setPrefixHandler(const std::string& prefix, Handler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  prefixHandlers_[prefix] = std::move(handler);
}

std::string FakePortal::registerReply(const std::string& certificatePem, const std::string& status,
                                      const std::string& message) {
  return status + "\n" + message + "\n" + certificatePem;
}

std::vector<PortalRequest> FakePortal::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Returns a copy made under the lock, so the caller can walk through it while further requests
  // arrive.
  return requests_;
}

std::size_t FakePortal::plainConnections() const { return server_->plainConnections(); }

void FakePortal::record(const PortalRequest& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  requests_.push_back(request);
}

PortalAnswer FakePortal::answer(const PortalRequest& request) {
  // Without a '?' find() gives npos and substr() keeps the whole target; "/a?x=1" gives "/a".
  const std::string path = request.target.substr(0, request.target.find('?'));
  Handler handler;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = handlers_.find(path);
    if (it != handlers_.end()) {
      // The handler is copied under the lock and called after its release. It may therefore call
      // setHandler() or requests() on this portal, which would deadlock if mutex_ were still held.
      handler = it->second;
    } else {
      std::size_t longest = 0;
      for (const auto& [prefix, h] : prefixHandlers_) {
        // For "/api/v1.2/login" the prefix "/api/v1.2" (9 characters) beats "/api" (4). Starting
        // from 0 with >= lets an empty prefix match as a catch-all.
        if (path.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= longest) {
          longest = prefix.size();
          handler = h;
        }
      }
    }
  }
  return handler ? handler(request) : defaultAnswer(request);
}

PortalAnswer FakePortal::defaultAnswer(const PortalRequest& request) const {
  PortalAnswer answer;
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == "/service/register" && request.method == "POST") {
    // A missing "csr" is passed on as "", which sign() refuses. The refusal is still HTTP 200; the
    // client learns of it from the "1" on the first line.
    const std::string pem = pki_.sign(request.formField("csr").value_or(""), {});
    answer.body = pem.empty() ? "1\nThe certificate request is not valid" : registerReply(pem);
  } else if (path == "/service/signup" && request.method == "POST") {
    answer.body = "0\nAccount created";
  } else if (path == "/reset/") {
    // Accepts any method, while the two service paths give 404 to anything but POST.
    answer.body = "Password reset sent";
  } else {
    answer.status = 404;
    answer.body = "Not found";
  }
  return answer;
}

}  // namespace tarvo::testing
