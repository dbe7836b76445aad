// An asynchronous IO service (Boost.Asio io_context) with a named group of worker threads.
//
// Sockets, resolvers and timers are created on `ioService()`; their completion handlers and
// posted functions run on the workers, never inside the poster's call. A private instance runs
// one io_context on all its workers (handlers of the instance run several at once). The
// process-wide instance, "TarvoIoServiceSingleton", created and started on first use, is a pool
// of `ioServiceSingletonWorkers` single-threaded io_contexts, one worker each: an owner takes one
// context when it is made and creates all its IO objects (sockets, timers, strands, posts) on
// it, so its handlers run one at a time, in order, on one thread, and no completion pays for
// waking a second thread. A handler of the pool must therefore never block waiting for another
// handler of the pool: the one it waits for may be queued behind it. Every instance is listed in
// the IoServiceRegistry while it exists.
//
// This header only declares io_context; code that creates IO objects on it includes
// <boost/asio/io_context.hpp> (or the parts of Asio it uses) itself.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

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
  // A pool of `contexts` single-threaded io_contexts (1 for 0): `start` runs one worker per
  // context, whatever count it is given; `ioService()` hands them out in turn.
  TarvoIoService(const std::string& name, unsigned contexts);
  // Stops gracefully (waits for queued and pending work), then unregisters.
  ~TarvoIoService();
  TarvoIoService(const TarvoIoService&) = delete;
  TarvoIoService& operator=(const TarvoIoService&) = delete;

  // Starts `threadCount` workers (1 for 0; one per context for a pool) named name +
  // "_io_worker_" + index. Does nothing when workers already exist. A worker that cannot be
  // created is logged and left out.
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

  // An io_context for a new owner, for creating its sockets, resolvers, timers and strands:
  // the one context of a private instance, the pool's contexts in turn. An owner asks once and
  // creates all its IO objects on that context; a lone post with no owner may go anywhere.
  boost::asio::io_context& ioService();
  // The number of io_contexts (1 for a private instance) and one of them by index.
  unsigned contextCount() const { return static_cast<unsigned>(contexts_.size()); }
  boost::asio::io_context& context(unsigned index);
  // True on the service's own workers (any of its contexts).
  bool runsInThisThread() const;

  // The process-wide instance, created and started on first use. The configuration file must
  // have been read before the first call (the worker count is a configuration key).
  static std::shared_ptr<TarvoIoService> getSingleton();
  // An io_context of the process-wide instance for a new owner (see `ioService()`; created and
  // started on first use). The reference is valid until `shutdownSingleton`; no reference to
  // the instance is kept by the caller.
  static boost::asio::io_context& getIoService();
  // True on a worker of the process-wide instance (never creates it).
  static bool runsInSingletonThread();
  // Force-stops the process-wide instance and drops it; a later use makes a new one. Nothing
  // when there is none. Must not be called from one of its workers.
  static void shutdownSingleton();

 private:
  struct WorkGuard;
  struct Context;
  void stopWorkers(bool force);
  // The worker body: runs `context` on the calling thread until it stops.
  void run(boost::asio::io_context& context, const std::string& name);

  const bool pool_;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::unique_ptr<WorkGuard>> work_;
  std::atomic<unsigned> next_{0};  // the pool's next context for an owner
  TarvoThreadGroup workers_;
  std::string name_;
};

}  // namespace tarvo
