/*
 * Makes a usable connection in one blocking call that other threads can cancel. createConnection
 * takes the client peer from the session, records a request in the pending set and calls connect,
 * which starts the portal probe, runs the connect with the request's handle and wraps the outcome
 * in an adapter. abortAll walks the same set and reaches a running connect through the id in its
 * handle. pendingLock_ guards the set and each request's own lock guards its flags. The abort flag
 * is read before the connect and again after it, since an abort can land at either moment.
 */
#include "app/common/connection/connection_factory.h"

#include <chrono>
#include <utility>

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/clientpeer_connect_data.h"
#include "app/clientpeer/clientpeer_connect_data_fwd.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/basic_session_interface.h"
#include "app/common/connection/reachability_probe.h"
#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/micro_info.h"
#include "util/topic/tarvo_topic_service.h"

namespace tarvo {

TARVO_LOG_MODULE(CONNECTION)

namespace {

// An absent key gives nullopt, while a present but empty item gives an empty string; createAdapter
// sets the adapter's field only when the item is present.
std::optional<std::string> microInfoItem(const MicroInfo& info, std::uint8_t key) {
  const auto it = info.entries().find(key);
  if (it == info.entries().end()) return std::nullopt;
  return it->second;
}

}  // namespace

// ---- PendingConnectionRequest

PendingConnectionRequest::PendingConnectionRequest(std::shared_ptr<BasicSessionInterface> session)
    : session_(std::move(session)), handle_(std::make_shared<ConnectHandle>()) {}

// The request's lock is held across the call into the session, so complete() and isAborted() on
// the connecting thread wait until the abort has been passed on. Without an active session the
// handle is still marked, which keeps a connect with no id yet from starting.
bool PendingConnectionRequest::abort() {
  try {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (completed_) {
      TLOG(trace) << "Abort requested on completed request";
      return true;
    }
    if (!session_ || !session_->isActive()) {
      TLOG(error) << "abort() invoked but no session was active";
      if (handle_) handle_->markAborted();
      aborted_ = true;
      return false;
    }
    bool result = true;
    if (!handle_) {
      TLOG(warn) << "Could not abort as connection handle was never initialized";
      aborted_ = true;
      return false;
    }
    // The mark stops a connect whose id is not drawn yet from starting at all; one already
    // running is told to abort by its id.
    const std::uint32_t connectId = handle_->markAborted();
    if (connectId == 0) {
      TLOG(trace) << "Abort was requested before connection handle was initialized";
    } else {
      TLOG(trace) << "Requesting connection abort on pending connection";
      result = session_->abortPendingConnection(connectId);
      if (result) {
        TLOG(debug) << "Connection aborted";
      } else {
        TLOG(warn) << "Did not abort connection";
      }
    }
    aborted_ = true;
    return result;
  } catch (...) {
    TLOG(error) << "Run away exception in PendingConnectionRequest::abort()";
    return false;
  }
}

void PendingConnectionRequest::complete() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  completed_ = true;
}

bool PendingConnectionRequest::isAborted() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return aborted_;
}

std::shared_ptr<ConnectHandle> PendingConnectionRequest::handle() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return handle_;
}

// ---- FramingConnectionAdapterFactory

class FramingConnectionAdapterFactoryImpl {
 public:
  FramingConnectionAdapterFactoryImpl(std::shared_ptr<BasicSessionInterface> session,
                                      FramingConnectionAdapterFactory::Options options)
      : session_(std::move(session)), options_(std::move(options)) {}

  bool createConnection(std::shared_ptr<AbstractConnection>& connection, const std::string& host,
                        std::int32_t& error);
  bool abortAll();
  std::size_t pendingCount() const {
    std::lock_guard<std::mutex> guard(pendingLock_);
    return pending_.size();
  }

 private:
  bool connect(std::shared_ptr<AbstractConnection>& connection, const std::string& host,
               const std::shared_ptr<ClientPeer>& peer, const std::string& peerName,
               const std::shared_ptr<PendingConnectionRequest>& request, std::int32_t& error,
               std::string& text);

  std::shared_ptr<BasicSessionInterface> session_;
  FramingConnectionAdapterFactory::Options options_;
  mutable std::mutex pendingLock_;
  // Ordering is by control block, not content, so two requests for the same host are separate
  // entries and each call erases just its own.
  std::set<std::shared_ptr<PendingConnectionRequest>,
           std::owner_less<std::shared_ptr<PendingConnectionRequest>>>
      pending_;
};

// The connection is written only on success, while error receives the connect's reason code on
// success too, so the return value alone tells the outcome.
bool FramingConnectionAdapterFactoryImpl::createConnection(
    std::shared_ptr<AbstractConnection>& connection, const std::string& host, std::int32_t& error) {
  std::shared_ptr<ClientPeer> peer;
  // The shared pointer keeps the peer alive through the whole connect even if the session lets go
  // of it. The single null test below covers a missing session, an inactive one and a peer lost
  // between the two calls.
  if (session_ && session_->isActive()) peer = session_->getClientPeer();
  if (!peer) {
    error = NOT_LOGGED_IN;
    TLOG(warn) << "Tried to establish data connection on a closed Tarvo connection";
    return false;
  }
  auto request = std::make_shared<PendingConnectionRequest>(session_);
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    pending_.insert(request);
  }

  std::string text;
  const bool ok = connect(connection, host, peer, FramingConnectionAdapterFactory::kPeerName,
                          request, error, text);
  if (ok) {
    // Completion comes before the notification, so an abort from a topic listener returns true and
    // leaves the new connection alone. pendingLock_ is not held by this thread here, so such a
    // listener can call abortAll without a deadlock on it.
    request->complete();
    TarvoTopicService::instance()->notify(FramingConnectionAdapterFactory::kConnectedTopic, host);
    TLOG(info) << "Connected to tarvo host " << host << ": " << text;
  } else {
    TLOG(warn) << "Could not connect to tarvo host " << host << ": " << errorCodeName(error);
  }
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    pending_.erase(request);
  }
  return ok;
}

bool FramingConnectionAdapterFactoryImpl::connect(
    std::shared_ptr<AbstractConnection>& connection, const std::string& host,
    const std::shared_ptr<ClientPeer>& peer, const std::string& peerName,
    const std::shared_ptr<PendingConnectionRequest>& request, std::int32_t& error,
    std::string& text) {
  TLOG(debug) << "Tarvo connect request to peer " << host;
  if (request->isAborted()) {
    error = USER_ABORT;
    TLOG(debug) << "Connection request was aborted while waiting on mutex";
    return false;
  }

  // Runs while the connect runs; dropping it at the return stops it.
  const std::string portal = Configuration::urlPortalHost();
  // A maker may return null, which runs the connect without a probe; a failure then keeps its own
  // reason code.
  std::shared_ptr<ReachabilityProbe> probe =
      options_.makeProbe ? options_.makeProbe(portal) : ReachabilityProbe::create(portal);
  if (probe) probe->start();

  // The root automaton draws the connect id into the request's handle, which the connect data
  // shares.
  auto data = std::make_shared<ClientPeerConnectData>(request->handle());
  TLOG(debug) << "CP: Invoking connectTo() " << host << " on cp instance " << peer.get();
  const bool mayDisableCrypto = isKnownDeviceDomain(host);
  if (mayDisableCrypto) {
    TLOG(warn) << "Potentially disabling crypto on uTarvo GSP connection request";
  }

  const auto started = std::chrono::steady_clock::now();
  int result = ConnectionData::FAILURE;
  if (options_.connect) {
    // The hook has no parameter for this flag, so it must be in the data before the call; the
    // other branch passes it as an argument.
    data->setCryptoMayBeDisabled(mayDisableCrypto);
    result = options_.connect(*peer, host, data, request->handle());
  } else {
    result = data->connectTo(peer, host, mayDisableCrypto);
  }
  error = data->reason();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  TLOG(debug) << "connectTo() " << host << " on cp instance " << peer.get() << " returned "
              << ConnectionData::connectName(result) << " and ec=" << error << " in " << seconds
              << " seconds, cpd: " << *data;

  if (result != ConnectionData::FAILURE) {
    // An abort can arrive just as the connect succeeds. It still wins: connection stays unset and
    // the caller gets USER_ABORT.
    if (request->isAborted()) {
      error = USER_ABORT;
      TLOG(debug) << "Abort was requested during connectTo()";
      return false;
    }
    const AdapterSource source = options_.adapterSource
                                     ? options_.adapterSource(*data)
                                     : adapterSourceOf(*data, data->createFraming(std::string()));
    std::shared_ptr<AbstractConnection> adapter;
    if (!createAdapter(adapter, source)) {
      TLOG(error) << "Could not create Tarvo Connection";
      // The connect itself succeeded (reason 0); a failure must not read as success.
      if (error == 0) error = CONNECTION_ERROR;
      return false;
    }
    connection = adapter;
    text = data->description();
    // This replaces the name the adapter took from its framing's id.
    connection->setName(peerName);
    TLOG(info) << "CONNECTED (" << peerName << ")";
    return true;
  }

  // An abort outranks the probe, and the probe's verdict counts only once it is finished. A probe
  // still running leaves the connect's own reason in error, while a finished one that found the
  // portal unreachable replaces it with 2000049.
  if (request->isAborted()) {
    // The abort ended the connect: report it as such, not as the connect's own failure.
    error = USER_ABORT;
  } else if (probe && probe->isDone() && !probe->isReachable()) {
    error = NO_INTERNET_ACCESS;
  }
  TLOG(error) << "A connection error occurred when establishing connection to " << host << " ("
              << error << "): " << errorCodeName(error);
  return false;
}

// pendingLock_ is held for the whole walk, so no request can join or leave the set, and a connect
// that ends meanwhile waits to erase its entry. The lock order is pendingLock_ first, then the
// request's lock_; createConnection never holds a request's lock while taking pendingLock_.
bool FramingConnectionAdapterFactoryImpl::abortAll() {
  std::lock_guard<std::mutex> guard(pendingLock_);
  bool status = true;
  for (const auto& request : pending_) {
    TLOG(trace) << "Aborting pending connection ";
    // A refusal is remembered but does not stop the loop: with outcomes true, false, true the
    // third request is still aborted and the result is false.
    if (!request->abort()) status = false;
    TLOG(debug) << "Aborted pending connection " << (status ? "succeeded" : "failed");
  }
  if (!pending_.empty()) {
    TLOG(trace) << "Abort sequence finished, status is " << (status ? 1 : 0);
  } else {
    TLOG(trace) << "No pending connection requests to abort";
  }
  return status;
}

FramingConnectionAdapterFactory::FramingConnectionAdapterFactory(
    std::shared_ptr<BasicSessionInterface> session)
    : FramingConnectionAdapterFactory(std::move(session), Options()) {}

FramingConnectionAdapterFactory::FramingConnectionAdapterFactory(
    std::shared_ptr<BasicSessionInterface> session, Options options)
    : impl_(std::make_unique<FramingConnectionAdapterFactoryImpl>(std::move(session),
                                                                  std::move(options))) {}

// Defined here because unique_ptr needs the complete implementation type to delete it, and the
// header only declares that type.
FramingConnectionAdapterFactory::~FramingConnectionAdapterFactory() = default;

bool FramingConnectionAdapterFactory::createConnection(
    std::shared_ptr<AbstractConnection>& connection, const std::string& host, std::int32_t& error) {
  return impl_->createConnection(connection, host, error);
}

bool FramingConnectionAdapterFactory::abortAll() { return impl_->abortAll(); }

std::size_t FramingConnectionAdapterFactory::pendingCount() const { return impl_->pendingCount(); }

// The framing may be null: it is passed on as it is, and createAdapter refuses it.
AdapterSource adapterSourceOf(const ClientPeerConnectData& data, std::shared_ptr<Framing> framing) {
  AdapterSource source;
  source.framing = std::move(framing);
  source.stateNone = data.state() == ClientPeerConnectData::U_NONE;
  source.version = microInfoItem(data.microInfo(), MicroInfoKey::VERSION);
  source.url = microInfoItem(data.microInfo(), MicroInfoKey::URL);
  source.printed = data.toString();
  return source;
}

}  // namespace tarvo
