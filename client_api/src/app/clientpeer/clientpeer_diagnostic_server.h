// The client peer's read-only diagnostic HTTP interface: every registered path answers 200 with
// the JSON of its source, whatever the method. It listens on 127.0.0.1 only. The HTTP library
// stays inside the implementation unit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace tarvo {

class DiagnosticServer {
 public:
  using Source = std::function<Json::Value()>;
  using Resources = std::vector<std::pair<std::string, Source>>;

  // Listens on 127.0.0.1:`port` (0: a port the system picks) and serves `resources` on its own
  // thread. Throws std::system_error when it cannot listen.
  DiagnosticServer(std::uint16_t port, Resources resources);
  // Stops serving and joins the thread; open requests are dropped.
  ~DiagnosticServer();
  DiagnosticServer(const DiagnosticServer&) = delete;
  DiagnosticServer& operator=(const DiagnosticServer&) = delete;

  std::uint16_t port() const;

  // The resource that serves `target`: the longest registered path equal to the target's path
  // (query removed) or followed there by '/'; -1 when none does.
  static int match(const Resources& resources, const std::string& target);
  // A JSON value rendered by the default stream writer (tab-indented; null as "null").
  static std::string render(const Json::Value& value);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
