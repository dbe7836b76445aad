/*
 * Lets a calling thread block on a connect that an automaton carries out. connectTo prepares the
 * statistics client and the write gate around connectCore, which draws an id, files a one-shot
 * slot under it in the waiter map, registers and starts the automaton and then sleeps on the slot.
 * handleMessage wakes the sleeper when the ended message with the same id arrives, and close wakes
 * the sleepers with a failure. The map and the closed flag share waitersLock_, which is released
 * before a slot is set or waited on.
 */
#include "app/clientpeer/clientpeer_root_automata.h"

#include <utility>
#include <vector>

#include "app/clientpeer/clientpeer_connect_data.h"
#include "app/clientpeer/clientpeer_connect_ended.h"
#include "app/clientpeer/clientpeer_messages.h"
#include "base/log.h"
#include "crypto/certificate.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "statistics/client/statistics_automata_client.h"
#include "util/nsigenerator.h"

namespace tarvo {

TARVO_LOG_MODULE(AUTOMATA)

namespace {
// Statistics packet kind of a connect attempt that failed.
constexpr std::uint8_t kStatisticsConnectFailed = 5;
}  // namespace

void WaitForResult::set(std::int32_t result) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (value_) return;
    value_ = result;
  }
  arrived_.notify_all();
}

std::optional<std::int32_t> WaitForResult::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate is checked before the first sleep, so a result set earlier returns at once, and
  // a spurious wakeup does not end the wait. After a timeout value_ is still empty.
  arrived_.wait_for(guard, limit, [this] { return value_.has_value(); });
  return value_;
}

// The base is initialized before the members, so list is still intact there. Moving it in the base
// call could leave list_ empty, and abortConnection would then post nothing.
ClientPeerRootAutomata::ClientPeerRootAutomata(Application* owner,
                                               std::shared_ptr<AutomataList> list,
                                               std::shared_ptr<Certificate> certificate,
                                               ConnectAutomataMaker maker,
                                               std::chrono::milliseconds connectLimit)
    : RootAutomata(owner, AutomataId('C', 0, 0), list),
      list_(std::move(list)),
      certificate_(std::move(certificate)),
      maker_(std::move(maker)),
      connectLimit_(connectLimit) {
  TLOG(info) << "Create new ClientPeerRootAutomata";
}

ClientPeerRootAutomata::~ClientPeerRootAutomata() = default;

std::uint32_t ClientPeerRootAutomata::drawConnectId() {
  // 0 stands for "no connect yet" in a request's handle, so it is never handed out.
  for (;;) {
    // The test below is on the narrowed id, because a value such as 0x100000000 is not zero but
    // becomes 0 in 32 bits.
    const auto id = static_cast<std::uint32_t>(NsiGenerator::instance()->next());
    if (id != 0) return id;
  }
}

std::int32_t ClientPeerRootAutomata::connectTo(const std::string& host,
                                               const std::shared_ptr<ClientPeerConnectData>& data,
                                               const std::shared_ptr<ConnectHandle>& handle) {
  std::shared_ptr<StatisticsMessageClient> statistics;
  if (data) {
    statistics = StatisticsMessageClient::create(host, list_);
    if (certificate_) statistics->setClientId(certificate_->commonName());
    statistics->setFlag(0);
    data->setStatisticsClient(statistics);
  }
  // The automaton's maker gets the same gate through its Request, so a writer that outlives this
  // call still finds a gate, by then closed, and does not write into data the caller is reading.
  auto gate = std::make_shared<ConnectWriteGate>();
  const std::int32_t result = connectCore(host, data, handle, gate);
  // From here on the data is the requester's alone.
  gate->close();
  if (statistics) {
    const Nsi& nsi = data->nsi();
    // The low half goes before the high half: an extension of 0x0000000500000007 is passed as 7,
    // then 5.
    statistics->setNsi(nsi.cp, nsi.sp, static_cast<std::uint32_t>(nsi.extension),
                       static_cast<std::uint32_t>(nsi.extension >> 32));
    if (result == kConnectFailure) statistics->buildStatsPacket(kStatisticsConnectFailed);
  }
  return result;
}

std::int32_t ClientPeerRootAutomata::connectCore(const std::string& host,
                                                 const std::shared_ptr<ClientPeerConnectData>& data,
                                                 const std::shared_ptr<ConnectHandle>& handle,
                                                 const std::shared_ptr<ConnectWriteGate>& gate) {
  const std::uint32_t connectId = drawConnectId();
  if (handle && !handle->assign(connectId)) {
    TLOG(debug) << "Connect to " << host << " aborted before it started";
    return kConnectFailure;
  }
  // The waiter is entered before the automaton starts: a connect that ends at once must find it.
  auto waiter = std::make_shared<WaitForResult>();
  {
    std::lock_guard<std::mutex> guard(waitersLock_);
    // The flag is read under the same lock that close() sets it under, so a request either fails
    // here or has its slot in the map before close() copies it. None can slip in between and sleep
    // out the full limit.
    if (closed_) return kConnectFailure;
    waiters_.emplace(connectId, waiter);
  }
  auto removeWaiter = [this, connectId] {
    std::lock_guard<std::mutex> guard(waitersLock_);
    waiters_.erase(connectId);
  };

  std::shared_ptr<Automata> automata;
  if (maker_.create) {
    automata =
        maker_.create(ConnectAutomataMaker::Request{connectId, host, certificate_, data, gate});
  }
  if (!automata) {
    TLOG(error) << "Can't create connect automata, ignoring request";
    removeWaiter();
    return kConnectFailure;
  }
  if (owner()) owner()->insertAutomata(automata);
  TLOG(debug) << "Inserted new CONNECT automata, getAutomataId: " << automata->id();
  if (maker_.start) maker_.start(automata);
  // An abort marked after the id was drawn but before the automaton was registered went to no
  // one: send it again now that the automaton can receive it.
  if (handle && handle->aborted()) abortConnection(connectId);

  const std::optional<std::int32_t> value = waiter->waitFor(connectLimit_);
  const std::int32_t result = value.value_or(kConnectFailure);
  // With the slot gone first, an ended message caused by the abort finds no waiter and is dropped.
  removeWaiter();
  abortConnection(connectId);
  return result;
}

void ClientPeerRootAutomata::abortConnection(std::uint32_t connectId) {
  TLOG(trace) << "abortConnection";
  if (connectId == 0 || !list_) return;
  list_->enqueueMessage(std::make_shared<CpAbortConnect>(AutomataId('n', connectId, 0)));
}

void ClientPeerRootAutomata::close() {
  std::vector<std::shared_ptr<WaitForResult>> waiting;
  {
    std::lock_guard<std::mutex> guard(waitersLock_);
    closed_ = true;
    // Copying the shared pointers keeps each slot alive after the unlock, even if its own thread
    // times out and erases the entry meanwhile.
    for (const auto& entry : waiters_) waiting.push_back(entry.second);
  }
  for (const auto& waiter : waiting) waiter->set(kConnectFailure);
  RootAutomata::close();
}

void ClientPeerRootAutomata::handleMessage(const std::shared_ptr<Message>& message) {
  const auto ended = std::dynamic_pointer_cast<CpConnectEnded>(message);
  if (!ended) {
    TLOG(trace) << "Unknown message " << *message;
    return;
  }
  std::vector<std::shared_ptr<WaitForResult>> waiting;
  {
    std::lock_guard<std::mutex> guard(waitersLock_);
    const auto range = waiters_.equal_range(ended->connectId());
    for (auto it = range.first; it != range.second; ++it) waiting.push_back(it->second);
  }
  for (const auto& waiter : waiting) waiter->set(ended->result());
}

std::size_t ClientPeerRootAutomata::waiterCount() const {
  std::lock_guard<std::mutex> guard(waitersLock_);
  return waiters_.size();
}

}  // namespace tarvo
