/*
 * Runs one local connect attempt: it finds the device, then picks the kind of connection from the
 * configured key and the entries the device advertises. The public handle shares its
 * implementation with pending handlers, so that part can outlive the handle. Discovery reports are
 * moved onto one strand, where the choice is made, and outcomes of the inner connections pass
 * through the same strand to the caller's callback. Deleting the handle posts a stop to that
 * strand.
 */
#include "comm/local_connection/local_connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/configuration.h"
#include "comm/local_connection/local_psk_connection.h"
#include "comm/local_connection/local_unencrypted_connection.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

namespace tarvo {

class LocalConnectionImpl : public std::enable_shared_from_this<LocalConnectionImpl> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  explicit LocalConnectionImpl(LocalConnectionOptions options)
      : options_(std::move(options)),
        strand_(boost::asio::make_strand(TarvoIoService::getIoService())) {}

  // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
  // the object. The handler may be called from any thread, so it copies the error and the peer and
  // dispatches them to the strand.
  void start(LocalConnectionCallback callback, const LocalDiscoveryStarter& starter) {
    const std::uint16_t port = options_.port ? *options_.port : Configuration::uDevicePort();
    auto self = shared_from_this();
    LocalDiscoveryHandler handler = [self, callback](const boost::system::error_code& error,
                                                     const LocalDiscoveredPeer& peer) {
      boost::asio::dispatch(self->strand_, [self, callback, error, peer] {
        self->onDiscovered(error, peer, callback);
      });
    };
    auto discovery = starter(options_.deviceId, port, std::move(handler));
    discovery_.swap(discovery);
  }

  void stop() {
    auto self = shared_from_this();
    boost::asio::post(strand_, [self] {
      // Set first: the discovery's last report is dispatched on this same strand, so it can reach
      // onDiscovered() during the reset below and must already see the stop.
      self->stopped_ = true;
      // Dropping the discovery ends it at once; what it reports arrives here, inside this call.
      std::shared_ptr<void> discovery = std::move(self->discovery_);
      discovery.reset();
      self->unencryptedConnection_.reset();
      // Destroying the PSK handle only posts a cancel to that connection's own strand; an attempt
      // still unreported then delivers its result through forwarder().
      self->pskConnection_.reset();
    });
  }

 private:
  void onDiscovered(const boost::system::error_code& error, const LocalDiscoveredPeer& peer,
                    const LocalConnectionCallback& callback) {
    // Checked ahead of stopped_, so a discovery that fails after the deletion still reports its
    // own error rather than canceled.
    if (error.value() != 0) {
      callback(LocalConnectionResult(std::in_place_index<0>, error));
      return;
    }
    if (stopped_) {
      // Found after the handle was deleted: no connection starts any more.
      callback(
          LocalConnectionResult(std::in_place_index<0>, makeTarvoErrorCode(tarvoerr::canceled)));
      return;
    }
    const auto& entries = peer.info.entries();
    // A configured key rules out a fallback: a device that advertises LOCAL_CONNECTION but not
    // LOCAL_CONNECTION_PSK gives psk_not_supported, not an unencrypted connect. Without a key,
    // LOCAL_CONNECTION_PSK alone is ignored and the legacy result follows.
    if (options_.psk) {
      if (entries.count(MicroInfoKey::LOCAL_CONNECTION_PSK) != 0) {
        connectPsk(peer, callback);
      } else {
        callback(LocalConnectionResult(std::in_place_index<0>,
                                       makeTarvoErrorCode(tarvoerr::psk_not_supported)));
      }
    } else if (entries.count(MicroInfoKey::LOCAL_CONNECTION) != 0) {
      connectUnencrypted(peer, callback);
    } else {
      connectLegacy(peer, callback);
    }
  }

  void connectLegacy(const LocalDiscoveredPeer& peer, const LocalConnectionCallback& callback) {
    LocalLegacyResult result{peer.endpoint, MicroInfo()};
    boost::asio::post(strand_, [callback, result] {
      callback(LocalConnectionResult(std::in_place_index<1>, result));
    });
  }

  // Maps an inner outcome (error or result) into the attempt's result, on this strand.
  template <std::size_t Index, class Outcome>
  std::function<void(Outcome)> forwarder(const LocalConnectionCallback& callback) {
    // Captures the strand and the callback, not this object, so an outcome can be delivered after
    // the object is gone. Alternative 1 of the inner outcome becomes alternative Index of the
    // attempt's result: Index 2 puts a LocalUnencryptedResult in its slot, Index 3 a
    // LocalPskResult.
    return [strand = strand_, callback](Outcome outcome) {
      boost::asio::dispatch(strand, [callback, outcome = std::move(outcome)]() mutable {
        if (outcome.index() == 0) {
          callback(LocalConnectionResult(std::in_place_index<0>, std::get<0>(outcome)));
        } else {
          callback(
              LocalConnectionResult(std::in_place_index<Index>, std::move(std::get<1>(outcome))));
        }
      });
    };
  }

  void connectUnencrypted(const LocalDiscoveredPeer& peer,
                          const LocalConnectionCallback& callback) {
    auto connection = LocalUnencryptedConnection::create(
        options_, peer, forwarder<2, LocalUnencryptedOutcome>(callback));
    unencryptedConnection_.swap(connection);
  }

  void connectPsk(const LocalDiscoveredPeer& peer, const LocalConnectionCallback& callback) {
    auto connection =
        LocalPskConnection::create(options_, peer, forwarder<3, LocalPskOutcome>(callback));
    pskConnection_.swap(connection);
  }

  std::shared_ptr<void> discovery_;
  std::unique_ptr<LocalUnencryptedConnection> unencryptedConnection_;
  std::unique_ptr<LocalPskConnection> pskConnection_;
  LocalConnectionOptions options_;
  Strand strand_;
  bool stopped_ = false;  // on the strand

  friend class LocalConnection;
};

LocalConnection::LocalConnection(LocalConnectionOptions options, LocalConnectionCallback callback)
    : LocalConnection(std::move(options), std::move(callback), startNetworkDiscovery) {}

LocalConnection::LocalConnection(LocalConnectionOptions options, LocalConnectionCallback callback,
                                 LocalDiscoveryStarter discovery)
    : impl_(std::make_shared<LocalConnectionImpl>(std::move(options))) {
  impl_->start(std::move(callback), discovery);
}

// stop() only posts, so the destructor neither waits nor runs the callback; the posted handler
// keeps the implementation alive until it has run.
LocalConnection::~LocalConnection() { impl_->stop(); }

std::shared_ptr<void> startNetworkDiscovery(const std::string& deviceId, std::uint16_t port,
                                            LocalDiscoveryHandler handler) {
  auto discovery = makeDiscoveryUtility(TarvoIoService::getIoService(), port, deviceId);
  // The discovery calls its completion itself, so it is alive there.
  DiscoveryUtility* running = discovery.get();
  discovery->start([handler = std::move(handler), running](const LocalDiscoveredPeers& found) {
    if (found.empty()) {
      // No socket at all is the system's error, not a device that did not answer.
      const boost::system::error_code socketError = running->socketError();
      handler(socketError ? socketError : makeTarvoErrorCode(tarvoerr::device_not_found),
              LocalDiscoveredPeer());
    } else {
      // Only the first peer is reported, even when the search found several.
      handler(boost::system::error_code(), *found.begin());
    }
  });
  // Dropping the handle ends the search: its sockets close at once (not at its time-out) and
  // it reports what it found so far.
  return std::shared_ptr<void>(discovery.get(), [discovery](void*) { discovery->finish(); });
}

}  // namespace tarvo
