// An asynchronous IO service (Boost.Asio io_context) with a named group of worker threads.
//
// Sockets, resolvers and timers are created on `ioService()`; their completion handlers and
// posted functions run on the workers, several at once, never inside the poster's call. One
// process-wide instance, "TarvoIoServiceSingleton", is created and started on first use with
// `ioServiceSingletonWorkers` workers; other owners make private instances. Every instance is
// listed in the IoServiceRegistry while it exists.
//
// This header only declares io_context; code that creates IO objects on it includes
// <boost/asio/io_context.hpp> (or the parts of Asio it uses) itself.
#pragma once

#include <memory>
#include <string>

#include "base/tarvothreadgroup.h"

namespace boost::asio {
class io_context;
}

namespace tarvo {

class TarvoIoService {
 public:
  // Creates a stopped service (no worker runs until `start`) and registers it under `name`.
  // Throws the IO library's system error when the service cannot be created.
  explicit TarvoIoService(const std::string& name);
  // Stops gracefully (waits for queued and pending work), then unregisters.
  ~TarvoIoService();
  TarvoIoService(const TarvoIoService&) = delete;
  TarvoIoService& operator=(const TarvoIoService&) = delete;

  // Starts `threadCount` workers (1 for 0) named name + "_io_worker_" + index. Does nothing
  // when workers already exist. A worker that cannot be created is logged and left out.
  // Not to be called concurrently with `stop` or `forceStop`.
  void start(unsigned threadCount);
  // Lets queued handlers and pending operations finish, joins the workers and makes the
  // service startable again. Blocks until then; must not be called from one of its workers.
  void stop();
  // Like `stop`, but stops the service at once: handlers still queued are not run by these
  // workers (each worker finishes only the handler it is running). The service is left
  // startable; a later `start` would run what is still queued.
  void forceStop();

  // Workers whose threads are running, and the size of the worker group. Any thread.
  unsigned runningThreads() const;
  unsigned maxThreads() const;
  const std::string& name() const { return name_; }

  // The io_context itself, for creating sockets, resolvers, timers and strands.
  boost::asio::io_context& ioService() { return *ioService_; }

  // The worker body: runs the io_context on the calling thread until it stops.
  void operator()(std::string name);

  // The process-wide instance, created and started on first use. The configuration file must
  // have been read before the first call (the worker count is a configuration key).
  static std::shared_ptr<TarvoIoService> getSingleton();
  // The process-wide instance's io_context (created and started on first use). The reference
  // is valid until `shutdownSingleton`; no reference to the instance is kept by the caller.
  static boost::asio::io_context& getIoService();
  // Force-stops the process-wide instance and drops it; a later use makes a new one. Nothing
  // when there is none. Must not be called from one of its workers.
  static void shutdownSingleton();

 private:
  struct WorkGuard;
  void stopWorkers(bool force);

  std::unique_ptr<boost::asio::io_context> ioService_;
  std::unique_ptr<WorkGuard> work_;
  TarvoThreadGroup workers_;
  std::string name_;
};

}  // namespace tarvo
