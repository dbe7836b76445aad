// A plain HTTP file server for tests of downloads: serves the files of one folder on
// 127.0.0.1 (port chosen by the system) with a "Last-Modified" header from the file's time,
// over Beast and Asio on its own thread. A path can be made to answer 304, 404 or 500, to
// close the connection after half of the body, or to stall after half of the body until the
// server stops; every answer can be delayed. Requests are counted per path and their targets
// kept. Stopped by its destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::testing {

class HttpFileServer {
 public:
  enum class Answer { File, NotModified, NotFound, ServerError, CloseEarly, Stall };

  // Serves `folder` + the request's path (a missing file gets 404).
  explicit HttpFileServer(const std::string& folder);
  ~HttpFileServer();
  HttpFileServer(const HttpFileServer&) = delete;
  HttpFileServer& operator=(const HttpFileServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string url(const std::string& path) const;

  // How requests for `path` (the target without its query) are answered; File by default.
  void setAnswer(const std::string& path, Answer answer);
  // Every later answer waits this long before it is sent.
  void setDelay(std::chrono::milliseconds delay);

  // Requests for `path` (the target without its query) so far.
  std::size_t requestCount(const std::string& path) const;
  // The targets (path and query) of every request, in arrival order.
  std::vector<std::string> targets() const;

 private:
  class Server;
  struct Plan {
    Answer answer = Answer::File;
    std::chrono::milliseconds delay{0};
  };
  // Records the request and tells how to answer it.
  Plan plan(const std::string& target);

  std::string folder_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::chrono::milliseconds delay_{0};
  std::map<std::string, std::size_t> counts_;
  std::vector<std::string> targets_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;

  friend class Server;
};

}  // namespace tarvo::testing
