#include "app/clientpeer/clientpeer_diagnostic_server.h"

#include <chrono>
#include <system_error>

#include <json/writer.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "base/tarvothreadbasic.h"

namespace tarvo {

TARVO_LOG_MODULE(APP)

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A client that sends nothing does not hold its connection for ever.
constexpr std::chrono::seconds kRequestLimit{10};

// One request, one response; the connection is finished after it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const DiagnosticServer::Resources& resources)
      : stream_(std::move(socket)), resources_(resources) {}

  void run() {
    stream_.expires_after(kRequestLimit);
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       if (!error) self->respond();
                     });
  }

 private:
  void respond() {
    const int index = DiagnosticServer::match(resources_, std::string(request_.target()));
    response_.version(request_.version());
    response_.keep_alive(false);
    if (index < 0) {
      response_.result(http::status::not_found);
    } else {
      response_.result(http::status::ok);
      Json::Value value;
      if (resources_[static_cast<std::size_t>(index)].second) {
        value = resources_[static_cast<std::size_t>(index)].second();
      }
      response_.body() = DiagnosticServer::render(value);
    }
    response_.prepare_payload();
    stream_.expires_after(kRequestLimit);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->stream_.socket().close(ignored);
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  const DiagnosticServer::Resources& resources_;
};

}  // namespace

class DiagnosticServer::Impl {
 public:
  Impl(std::uint16_t port, Resources resources)
      : resources_(std::move(resources)), acceptor_(context_) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_.start("CP_HTTP", [this](const std::string&) { context_.run(); });
  }
  ~Impl() {
    asio::post(context_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    context_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!error) std::make_shared<Session>(std::move(socket), resources_)->run();
      accept();
    });
  }

  const Resources resources_;
  asio::io_context context_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  TarvoBasicThread thread_;
};

DiagnosticServer::DiagnosticServer(std::uint16_t port, Resources resources)
    : impl_(std::make_unique<Impl>(port, std::move(resources))) {}

DiagnosticServer::~DiagnosticServer() = default;

std::uint16_t DiagnosticServer::port() const { return impl_->port(); }

int DiagnosticServer::match(const Resources& resources, const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  int best = -1;
  std::size_t bestLength = 0;
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const std::string& registered = resources[i].first;
    const bool equal = path == registered;
    const bool below = path.size() > registered.size() &&
                       path.compare(0, registered.size(), registered) == 0 &&
                       path[registered.size()] == '/';
    if ((equal || below) && (best < 0 || registered.size() > bestLength)) {
      best = static_cast<int>(i);
      bestLength = registered.size();
    }
  }
  return best;
}

std::string DiagnosticServer::render(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

}  // namespace tarvo
