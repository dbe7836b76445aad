// The door through which the upper layers get a working connection to a device:
//
//   FramingConnectionAdapterFactory factory(session);
//   std::shared_ptr<AbstractConnection> connection;
//   std::int32_t error = 0;
//   if (!factory.createConnection(connection, "device.example", error)) ...  // error: catalogue
//
// `createConnection` blocks the caller for the whole connect (up to the root automaton's limit)
// and records the request as pending, so `abortAll` from any other thread ends it with 7003
// (USER_ABORT). A probe of the portal host runs beside the connect: a failed connect while the
// portal is found unreachable reports 2000049 (NO_INTERNET_ACCESS). Each success publishes the
// host on the topic "topicConnectedToRemote".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/common/connection/framing_connection_adapter.h"

namespace tarvo {

class AbstractConnection;
class BasicSessionInterface;
class ClientPeer;
class ClientPeerConnectData;
class ConnectHandle;
class ReachabilityProbe;

class ConnectionFactory {
 public:
  virtual ~ConnectionFactory() = default;
  // True with `connection` set; false with `error` set to 2000014 (no client peer), 7003
  // (aborted), 2000049 (no internet access) or the connect's reason code.
  virtual bool createConnection(std::shared_ptr<AbstractConnection>& connection,
                                const std::string& host, std::int32_t& error) = 0;
  // Aborts every pending request; true when each abort succeeded (also when there were none).
  virtual bool abortAll() = 0;
};

// One createConnection call, abortable from another thread.
class PendingConnectionRequest {
 public:
  explicit PendingConnectionRequest(std::shared_ptr<BasicSessionInterface> session);

  // True on a completed request, or when the connect was told to abort (or will not start);
  // false when there is no session or client peer, or the session refused the abort. The
  // request is marked aborted in every case but the completed one.
  bool abort();
  // The connect succeeded: later aborts do nothing.
  void complete();
  bool isAborted() const;
  std::shared_ptr<ConnectHandle> handle() const;

 private:
  mutable std::recursive_mutex lock_;
  bool completed_ = false;
  bool aborted_ = false;
  std::shared_ptr<BasicSessionInterface> session_;
  std::shared_ptr<ConnectHandle> handle_;
};

class FramingConnectionAdapterFactoryImpl;

class FramingConnectionAdapterFactory : public ConnectionFactory {
 public:
  // The peer name every connection made here gets.
  static constexpr const char* kPeerName = "(self)->TarvoServer";
  static constexpr const char* kConnectedTopic = "topicConnectedToRemote";

  struct Options {
    // Runs the client peer's blocking connect for the connect data; the connect result
    // (ConnectionData::connect_t). Empty: ClientPeer::connectTo.
    std::function<int(ClientPeer&, const std::string& host,
                      const std::shared_ptr<ClientPeerConnectData>& data,
                      const std::shared_ptr<ConnectHandle>& handle)>
        connect;
    // What the adapter is built from (framing, version, URL) after a successful connect.
    // Empty: the connect data's fields and its framing (`createFraming` with no prefix).
    std::function<AdapterSource(ClientPeerConnectData&)> adapterSource;
    // Makes the probe of the portal host. Empty: ReachabilityProbe::create.
    std::function<std::shared_ptr<ReachabilityProbe>(const std::string& host)> makeProbe;
  };

  explicit FramingConnectionAdapterFactory(std::shared_ptr<BasicSessionInterface> session);
  FramingConnectionAdapterFactory(std::shared_ptr<BasicSessionInterface> session, Options options);
  ~FramingConnectionAdapterFactory() override;

  bool createConnection(std::shared_ptr<AbstractConnection>& connection, const std::string& host,
                        std::int32_t& error) override;
  bool abortAll() override;

  // Requests now pending (tests, diagnostics).
  std::size_t pendingCount() const;

 private:
  std::unique_ptr<FramingConnectionAdapterFactoryImpl> impl_;
};

// The adapter source of a connect data with the given framing: U_NONE flag, the device
// information's VERSION and URL items and the printed form.
AdapterSource adapterSourceOf(const ClientPeerConnectData& data, std::shared_ptr<Framing> framing);

}  // namespace tarvo
