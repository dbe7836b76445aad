#include "util/tarvo_io_service.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "base/logstack.h"
#include "base/tarvothreadbasic.h"
#include "util/io_service_registry.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

struct TarvoIoService::WorkGuard {
  explicit WorkGuard(boost::asio::io_context& context) : guard(context.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

// An io_context whose services (and the handlers they still hold) can be shut down before any
// context of the same service is destroyed.
struct TarvoIoService::Context : boost::asio::io_context {
  using boost::asio::io_context::io_context;
  void shutdownServices() { shutdown(); }
};

namespace {

constexpr const char* kSingletonName = "TarvoIoServiceSingleton";

// The service whose worker the calling thread is, if any.
thread_local const TarvoIoService* currentService = nullptr;

struct SingletonState {
  std::mutex mutex;  // guards `instance`
  std::shared_ptr<TarvoIoService> instance;
  std::mutex shutdownMutex;  // one shutdown at a time, so two never force-stop together
};

// Never destroyed: a process that ends without shutdownSingleton must not join the workers
// from a static destructor while their handlers may still use other static objects.
SingletonState& singletonState() {
  static SingletonState* const state = new SingletonState();
  return *state;
}

}  // namespace

TarvoIoService::TarvoIoService(const std::string& name)
    : pool_(false), workers_(name), name_(name) {
  contexts_.push_back(std::make_unique<Context>());
  IoServiceRegistry::registerService(this, name_);
}

TarvoIoService::TarvoIoService(const std::string& name, unsigned contexts)
    : pool_(true), workers_(name), name_(name) {
  // Hint 1: each context is run by one thread, so the scheduler keeps the handlers a worker
  // posts to itself in a private queue and never wakes another thread to wait in the reactor.
  for (unsigned i = 0; i < (contexts == 0 ? 1 : contexts); ++i) {
    contexts_.push_back(std::make_unique<Context>(1));
    // A timer makes the context's reactor now (its descriptors: epoll, wake-up and timer), so
    // that a socket made later while descriptors run out fails to open with an error code
    // instead of throwing from its constructor.
    boost::asio::steady_timer reactor(*contexts_.back());
  }
  IoServiceRegistry::registerService(this, name_);
}

TarvoIoService::~TarvoIoService() {
  stop();
  // Handlers left in one context may hold sockets or timers of another: every context drops
  // its handlers while all of them still exist, and only then are the contexts destroyed.
  for (const auto& context : contexts_) context->shutdownServices();
  IoServiceRegistry::unregisterService(this);
}

void TarvoIoService::start(unsigned threadCount) {
  if (workers_.size() != 0) return;
  const unsigned count = pool_ ? contextCount() : (threadCount == 0 ? 1 : threadCount);
  for (const auto& context : contexts_) work_.push_back(std::make_unique<WorkGuard>(*context));
  for (unsigned i = 0; i < count; ++i) {
    const std::string workerName = name_ + "_io_worker_" + std::to_string(i);
    boost::asio::io_context* context = contexts_[i % contexts_.size()].get();
    auto thread = std::make_unique<TarvoBasicThread>();
    // A failed start has already logged why; the service runs with fewer workers (a pool
    // context without its worker runs nothing until the next start).
    if (thread->start(workerName.c_str(),
                      [this, context](const std::string& name) { run(*context, name); })) {
      workers_.addThread(thread.release());
    }
  }
  TLOG(info) << "IO service " << static_cast<const void*>(this) << " started, created " << count
             << " IO thread(s) [" << name_ << "]";
}

void TarvoIoService::stop() { stopWorkers(false); }

void TarvoIoService::forceStop() { stopWorkers(true); }

void TarvoIoService::stopWorkers(bool force) {
  const unsigned count = workers_.size();
  if (!work_.empty()) TLOG(info) << "Joining " << count << " IO thread(s) [" << name_ << "]";
  // Without the guards the io_contexts stop by themselves once nothing is queued or pending.
  work_.clear();
  if (force) {
    for (const auto& context : contexts_) context->stop();
  }
  workers_.joinAll();
  TLOG(info) << "IO service " << static_cast<const void*>(this) << " stopped, stopped " << count
             << " IO thread(s) [" << name_ << "]";
  for (const auto& context : contexts_) context->restart();
}

boost::asio::io_context& TarvoIoService::ioService() {
  if (!pool_) return *contexts_.front();
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

boost::asio::io_context& TarvoIoService::context(unsigned index) { return *contexts_.at(index); }

bool TarvoIoService::runsInThisThread() const { return currentService == this; }

unsigned TarvoIoService::runningThreads() const { return workers_.runningCount(); }

unsigned TarvoIoService::maxThreads() const { return workers_.size(); }

void TarvoIoService::run(boost::asio::io_context& context, const std::string& name) {
  // The thread wrapper reports the thread to the thread registry around this body.
  currentService = this;
  try {
    context.run();
  } catch (const std::exception& e) {
    // A handler's failure leaves the program in an unknown state: log it and end the process.
    TLOG(fatal) << "Run-away exception in " << name << ": " << e.what();
    logStackDump(-1, __FILE__, __LINE__, "STACK DUMP");
    std::abort();
  } catch (...) {
    TLOG(fatal) << "Run-away exception in " << name;
    logStackDump(-1, __FILE__, __LINE__, "STACK DUMP");
    std::abort();
  }
}

std::shared_ptr<TarvoIoService> TarvoIoService::getSingleton() {
  SingletonState& state = singletonState();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.instance) {
    // A count below 1 in the file must not turn into a huge unsigned number of threads.
    const int configured = Configuration::ioServiceSingletonWorkers();
    const unsigned workers = configured > 0 ? static_cast<unsigned>(configured) : 1U;
    state.instance = std::make_shared<TarvoIoService>(kSingletonName, workers);
    state.instance->start(workers);
  }
  return state.instance;
}

boost::asio::io_context& TarvoIoService::getIoService() { return getSingleton()->ioService(); }

bool TarvoIoService::runsInSingletonThread() {
  if (currentService == nullptr) return false;
  SingletonState& state = singletonState();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.instance.get() == currentService;
}

void TarvoIoService::shutdownSingleton() {
  SingletonState& state = singletonState();
  std::lock_guard<std::mutex> serial(state.shutdownMutex);
  std::shared_ptr<TarvoIoService> current;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    current = state.instance;
  }
  if (!current) return;
  // Outside the mutex: a handler that asks for the singleton while we wait for it must not
  // block on the mutex.
  current->forceStop();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.instance == current) state.instance.reset();
  }
  // Destroyed here, outside the mutex, unless a caller still holds a copy.
  current.reset();
}

}  // namespace tarvo
