// The four facades of the base-station handshake: the CP_REQ_SP (type 11) and CP_CONN_SP
// (type 12) requests the client builds and the responses it checks. Each does all its work
// in its constructor: a request holds a packet only when it was built, encoded and (for
// CP_CONN_SP) hashed completely; a response is valid only when every check passed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "comm/handshake/facadeimpl.h"
#include "comm/packet/payloadcapability.h"

namespace tarvo {

class FacadeContextConnect;
class IpxInfo;

// The client's own capability record, as CP_REQ_SP carries it and CP_CONN_SP hashes it.
PeerCapability createCapabilities(std::uint8_t async, int connectMode,
                                  bool useDefaultConfig = false);

class FacadeImplCPRequireReq : public FacadeImpl {
 public:
  FacadeImplCPRequireReq(FacadeContextConnect& context, std::uint8_t kind, const std::string& id);
};

class FacadeImplCPRequireRsp : public FacadeImpl {
 public:
  FacadeImplCPRequireRsp(const std::shared_ptr<Packet>& packet, FacadeContextConnect& context);
};

class FacadeImplCPConnectReq : public FacadeImpl {
 public:
  FacadeImplCPConnectReq(FacadeContextConnect& context, const FacadeImpl& response,
                         const IpxInfo& thisEnd);
};

class FacadeImplCPConnectRsp : public FacadeImpl {
 public:
  FacadeImplCPConnectRsp(const std::shared_ptr<Packet>& packet, FacadeContextConnect& context);
};

}  // namespace tarvo
