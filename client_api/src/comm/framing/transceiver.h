// The packet mover under a packet framing. The framing never touches sockets itself: it asks
// its transceivers to connect, to receive raw datagrams into its buffer, to send encoded
// packets and to close, and asks them what kind of connection they are, whether they are
// usable, what keep-alive they need and what the rendezvous that opened them achieved.
//
// Completion handlers run on the IO service's threads, never inside the initiating call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

namespace boost::asio {
class io_context;
}

namespace tarvo {

class Packet;
struct RendezvousStats;

class Transceiver {
 public:
  // (error, bytes received)
  using RecvHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
  using ConnectHandler = std::function<void(const boost::system::error_code&)>;

  Transceiver(bool tagged, std::string name) : tagged_(tagged), name_(std::move(name)) {}
  virtual ~Transceiver() = default;
  Transceiver(const Transceiver&) = delete;
  Transceiver& operator=(const Transceiver&) = delete;

  // Connection kind: 4 UDP to a remote peer, 5 UDP on the local network, 1 and 6 relayed.
  virtual int getConnectionType() const = 0;
  virtual bool isOpen() const = 0;
  virtual bool isClosed() const = 0;
  // Milliseconds.
  virtual int keepAliveInterval() const = 0;
  virtual int keepAliveTimeout() const = 0;
  virtual bool isReliable() const { return false; }
  // The io_context the transceiver's own socket lives on, so that its framing's timers run on
  // the same thread; null when it has none of its own.
  virtual boost::asio::io_context* trIoContext() const { return nullptr; }
  // The statistics of the rendezvous that opened it; empty when there was none (yet).
  virtual std::shared_ptr<RendezvousStats> getRendezvousStats() const { return nullptr; }
  // Sends one encoded packet: 0 sent, 1 busy, anything else failed.
  virtual int trSendPacket(const std::shared_ptr<Packet>& packet) = 0;
  // 0 a packet may be sent, 4 busy.
  virtual int sendState() const = 0;
  // Starts one receive into [buffer, buffer + size); the buffer must outlive the completion.
  virtual void trRecvPacket(void* buffer, std::size_t size, RecvHandler handler) = 0;
  virtual void trConnect(ConnectHandler handler) = 0;
  // Closes once; later calls do nothing.
  virtual void trClose() = 0;

  // Whether packets over this transceiver carry tags.
  bool tagged() const { return tagged_; }
  // The connection's name, the prefix of its log lines.
  const std::string& name() const { return name_; }

 private:
  const bool tagged_;
  const std::string name_;
};

}  // namespace tarvo
