// The web-UI bridge: lets a real browser walk the library's built-in pages. An HTTP server on
// 127.0.0.1 (port 0 unless --port) that answers each request for a path below
// "/tarvo/hosted_plugin/" by fetching the very same URL (http://127.0.0.1:P/...) through the
// shared library on one bare session: a GET with tarvoFetchUrl, a POST with
// tarvoSubmitPostData and the request's Content-Type. The answer carries the library's bytes
// and MIME type; a failed fetch is a 502 with the status text. Hosted-plugin URLs are web-UI
// URLs whatever the host, and their links point back here, so the browser stays on the bridge.
// "/device/<host>/<path>" is fetched as "tarvo://<host>/<path>" on the same session.
//
//   webui_bridge --home DIR [--port N]
//
// Prints "http://127.0.0.1:P" on one line once it listens; runs until its standard input ends
// (or SIGTERM). A test fixture only: it links nothing but libtarvo_client_api.so.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tarvo_client_api.h"

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr const char* kHostedPluginPrefix = "/tarvo/hosted_plugin/";
// "/device/<host>/<path>" is fetched as "tarvo://<host>/<path>": a device's pages and files.
constexpr const char* kDevicePrefix = "/device/";
// Requests served at once; more wait for the listener.
constexpr int kMaxClients = 32;
std::atomic<int> clients{0};

http::response<http::string_body> answer(TarvoSessionHandle session, const std::string& base,
                                         const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(false);
  const std::string target(request.target());
  const bool device = target.compare(0, std::strlen(kDevicePrefix), kDevicePrefix) == 0 &&
                      target.size() > std::strlen(kDevicePrefix);
  if (!device && target.compare(0, std::strlen(kHostedPluginPrefix), kHostedPluginPrefix) != 0) {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain");
    response.body() = "Only pages below /tarvo/hosted_plugin/ and /device/ are served here\n";
    response.prepare_payload();
    return response;
  }
  const std::string url =
      device ? "tarvo://" + target.substr(std::strlen(kDevicePrefix)) : base + target;
  char* data = nullptr;
  int length = 0;
  char* mime = nullptr;
  int status = TARVO_FAILED;
  if (request.method() == http::verb::post) {
    const std::string contentType(request[http::field::content_type]);
    status = tarvoSubmitPostData(session, url.c_str(), request.body().data(),
                                 static_cast<int>(request.body().size()), contentType.c_str(),
                                 &data, &length, &mime);
  } else {
    status = tarvoFetchUrl(session, url.c_str(), &data, &length, &mime);
  }
  if (status == TARVO_OK) {
    response.result(http::status::ok);
    response.set(http::field::content_type, mime != nullptr ? mime : "application/octet-stream");
    response.set(http::field::cache_control, "no-store");
    if (data != nullptr && length > 0)
      response.body().assign(data, static_cast<std::size_t>(length));
  } else {
    response.result(http::status::bad_gateway);
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(tarvoStatusStr(status)) + "\n";
  }
  tarvoFree(data);
  tarvoFree(mime);
  response.prepare_payload();
  return response;
}

void serve(tcp::socket socket, TarvoSessionHandle session, std::string base) {
  try {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    http::read(socket, buffer, parser);
    http::write(socket, answer(session, base, parser.get()));
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  } catch (const std::exception& e) {
    std::cerr << "webui_bridge: " << e.what() << "\n";
  }
  --clients;
}

}  // namespace

int main(int argc, char** argv) {
  std::string home;
  unsigned short port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--home") {
      home = argv[i + 1];
    } else if (option == "--port") {
      port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    } else {
      std::cerr << "usage: webui_bridge --home DIR [--port N]\n";
      return 2;
    }
  }
  if (home.empty()) {
    std::cerr << "usage: webui_bridge --home DIR [--port N]\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (tarvoStartup(home.c_str()) != TARVO_OK) {
    std::cerr << "webui_bridge: tarvoStartup failed\n";
    return 1;
  }
  TarvoSessionHandle session = 0;
  if (tarvoOpenSessionBare(&session) != TARVO_OK) {
    std::cerr << "webui_bridge: no session\n";
    tarvoShutdown();
    return 1;
  }

  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  const std::string base = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::cout << base << std::endl;

  // The end of standard input (the test closing its pipe, or going away) stops the bridge.
  // A blocked accept does not wake when another thread closes the socket, so the watcher
  // connects once to wake it.
  std::atomic<bool> stopping{false};
  const tcp::endpoint listening = acceptor.local_endpoint();
  std::thread watcher([&stopping, &io, listening] {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    stopping = true;
    tcp::socket wake(io);
    beast::error_code ignored;
    wake.connect(listening, ignored);
  });
  for (;;) {
    beast::error_code error;
    tcp::socket socket(io);
    acceptor.accept(socket, error);
    if (error || stopping) break;
    if (clients.load() >= kMaxClients) continue;  // refused: the socket closes
    ++clients;
    std::thread(serve, std::move(socket), session, base).detach();
  }
  watcher.join();
  while (clients.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  tarvoCloseSession(session);
  tarvoShutdown();
  return 0;
}
