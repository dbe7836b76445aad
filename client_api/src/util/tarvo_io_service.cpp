#include "util/tarvo_io_service.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

namespace {

constexpr const char* kSingletonName = "TarvoIoServiceSingleton";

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
    : ioService_(std::make_unique<boost::asio::io_context>()), workers_(name), name_(name) {
  IoServiceRegistry::registerService(this, name_);
}

TarvoIoService::~TarvoIoService() {
  stop();
  IoServiceRegistry::unregisterService(this);
}

void TarvoIoService::start(unsigned threadCount) {
  if (workers_.size() != 0) return;
  const unsigned count = threadCount == 0 ? 1 : threadCount;
  work_ = std::make_unique<WorkGuard>(*ioService_);
  for (unsigned i = 0; i < count; ++i) {
    const std::string workerName = name_ + "_io_worker_" + std::to_string(i);
    auto thread = std::make_unique<TarvoBasicThread>();
    // A failed start has already logged why; the service runs with fewer workers.
    if (thread->start(workerName.c_str(), &TarvoIoService::operator(), this)) {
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
  if (work_) TLOG(info) << "Joining " << count << " IO thread(s) [" << name_ << "]";
  // Without the guard the io_context stops by itself once nothing is queued or pending.
  work_.reset();
  if (force) ioService_->stop();
  workers_.joinAll();
  TLOG(info) << "IO service " << static_cast<const void*>(this) << " stopped, stopped " << count
             << " IO thread(s) [" << name_ << "]";
  ioService_->restart();
}

unsigned TarvoIoService::runningThreads() const { return workers_.runningCount(); }

unsigned TarvoIoService::maxThreads() const { return workers_.size(); }

void TarvoIoService::operator()(std::string name) {
  // The thread wrapper reports the thread to the thread registry around this body.
  try {
    ioService_->run();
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
    state.instance = std::make_shared<TarvoIoService>(kSingletonName);
    // A count below 1 in the file must not turn into a huge unsigned number of threads.
    const int configured = Configuration::ioServiceSingletonWorkers();
    state.instance->start(configured > 0 ? static_cast<unsigned>(configured) : 1U);
  }
  return state.instance;
}

boost::asio::io_context& TarvoIoService::getIoService() { return getSingleton()->ioService(); }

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
