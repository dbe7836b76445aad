/*
 * Answers each HTTP connection with one response and then closes or stalls it, all on a single io
 * thread. An accepted socket becomes a Session that reads the request, asks the owner's plan how
 * to answer, builds the complete response in memory, waits out the delay and writes it. The tests'
 * threads meet the io thread only in the maps and settings guarded by mutex_. The owner must
 * therefore outlive the io thread, which its destructor ensures.
 */
#include "http_files/http_file_server.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tarvo::testing {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT" in the default C locale; the machine's time zone
// plays no part.
std::string httpDate(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Leaves the header block open: the caller adds more header lines or just the blank line that ends
// it.
std::string head(int status, const char* reason, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
}

}  // namespace

class HttpFileServer::Server {
 public:
  explicit Server(HttpFileServer& owner) : owner_(owner) {
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
    // Queued before the thread starts, because run returns at once when the context has no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Server() {
    io_.stop();
    // Once the thread is joined nothing else touches held_, and clearing it closes the stalled
    // connections.
    if (thread_.joinable()) thread_.join();
    held_.clear();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Owned by the handler of its pending operation through `self`. When a handler returns without
  // starting another or storing the pointer, the session is destroyed and its socket closes, as
  // after a failed read.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(Server& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(server.io_) {}

    void run() {
      http::async_read(
          socket_, buffer_, request_,
          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            if (!error) self->planAnswer();
          });
    }

   private:
    void planAnswer() {
      const std::string target(request_.target());
      const Plan plan = server_.owner_.plan(target);
      answer_ = plan.answer;
      const std::string path = target.substr(0, target.find('?'));
      // The file is read before the delay, so the body and date are those at the request's
      // arrival, not at sending.
      buildAnswer(server_.owner_.folder_ + path);
      timer_.expires_after(plan.delay);
      timer_.async_wait(
          [self = shared_from_this()](const boost::system::error_code&) { self->send(); });
    }

    void buildAnswer(const std::string& file) {
      switch (answer_) {
        case Answer::NotModified:
          out_ = head(304, "Not Modified", 0) + "\r\n";
          return;
        case Answer::NotFound:
          out_ = head(404, "Not Found", 0) + "\r\n";
          return;
        case Answer::ServerError:
          out_ = head(500, "Internal Server Error", 0) + "\r\n";
          return;
        default:
          break;
      }
      struct stat info;
      std::ifstream in(file, std::ios::binary);
      // A directory is turned down too, since opening one as a stream can succeed. Changing
      // answer_ to NotFound also makes send close the connection where a stall was planned.
      if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !in) {
        answer_ = Answer::NotFound;
        out_ = head(404, "Not Found", 0) + "\r\n";
        return;
      }
      std::ostringstream body;
      body << in.rdbuf();
      const std::string bytes = body.str();
      out_ = head(200, "OK", bytes.size()) +
             "Content-Type: application/zip\r\nLast-Modified: " + httpDate(info.st_mtime) +
             "\r\n\r\n";
      // The length header keeps the full size, so the client can tell that the body is cut: for
      // 1001 bytes it announces 1001 and sends 500.
      const bool half = answer_ == Answer::CloseEarly || answer_ == Answer::Stall;
      out_ += half ? bytes.substr(0, bytes.size() / 2) : bytes;
    }

    void send() {
      // The buffer only points into out_, which has to stay unchanged until the write completes;
      // that is why it is a member.
      asio::async_write(socket_, asio::buffer(out_),
                        [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                          if (self->answer_ == Answer::Stall) {
                            // Without this reference the session would end with the handler and
                            // close the socket, which is not a stall.
                            self->server_.held_.push_back(self);
                            return;
                          }
                          boost::system::error_code ignored;
                          self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
                          self->socket_.close(ignored);
                        });
    }

    Server& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    Answer answer_ = Answer::File;
    std::string out_;
  };

  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
      // An error ends accepting for good; otherwise each accepted connection queues the next
      // accept.
      if (error) return;
      std::make_shared<Session>(*this, std::move(socket))->run();
      accept();
    });
  }

  HttpFileServer& owner_;
  // Declared before the acceptor and the held sessions, so it is destroyed after them; their
  // sockets and timers depend on it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::shared_ptr<Session>> held_;  // stalled sessions (used on the io thread only)
  std::thread thread_;
};

HttpFileServer::HttpFileServer(const std::string& folder) : folder_(folder) {
  // Created in the body, when the other members exist: a request may reach plan on the io thread
  // at once.
  server_ = std::make_unique<Server>(*this);
  port_ = server_->port();
}

// Joins the io thread while the mutex and maps that plan uses are still alive.
HttpFileServer::~HttpFileServer() { server_.reset(); }

std::string HttpFileServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpFileServer::setAnswer(const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  answers_[path] = answer;
}

void HttpFileServer::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(mutex_);
  delay_ = delay;
}

std::size_t HttpFileServer::requestCount(const std::string& path) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> HttpFileServer::targets() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return targets_;
}

HttpFileServer::Plan HttpFileServer::plan(const std::string& target) {
  // "/a.zip?x=1" is counted and looked up as "/a.zip", while targets_ keeps it whole. Without a
  // '?' find returns npos and substr takes everything.
  const std::string path = target.substr(0, target.find('?'));
  std::lock_guard<std::mutex> guard(mutex_);
  targets_.push_back(target);
  ++counts_[path];
  Plan plan;
  plan.delay = delay_;
  const auto it = answers_.find(path);
  if (it != answers_.end()) plan.answer = it->second;
  return plan;
}

}  // namespace tarvo::testing
