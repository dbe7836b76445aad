// The connect result record: its printed form (which log lines and the diagnostics rely on),
// the state changes of the connect steps, and taking the direct transceiver out once.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>

#include "app/clientpeer/clientpeer_connect_data.h"
#include "comm/fallback/fb_connection_websocket.h"
#include "comm/framing/transceiver_udp.h"
#include "support/config_fixture.h"
#include "support/printed.h"

namespace tarvo {
namespace {

using test::printed;

class ConnectDataTest : public test::ConfiguredTest {};

// The derived record prints the base record's text and appends state, uCon, reason and quoted
// description; a reason never set is -1, not 0.
TEST_F(ConnectDataTest, FreshRecordsPrintZerosAndNoState) {
  ConnectionData plain;
  EXPECT_EQ(printed(plain), "(0.0.0) PROTO=0 FB=0 DIRECT=0 CRYPTO=0 NULLCRYPTO=0");

  ClientPeerConnectData data(std::make_shared<ConnectHandle>());
  EXPECT_EQ(printed(data),
            "(0.0.0) PROTO=0 FB=0 DIRECT=0 CRYPTO=0 NULLCRYPTO=0,U_NONE,uCon:0,reason:-1,''");
  EXPECT_EQ(data.reason(), -1);
}

// Each setter shows up in one part of the text, for example Nsi{12, 34, 56} as (12.34.56) and 200
// as PROTO.
TEST_F(ConnectDataTest, PrintFollowsWhatTheConnectFilledIn) {
  ClientPeerConnectData data(std::make_shared<ConnectHandle>());
  data.setConnectInfo(Nsi{12, 34, 56}, 200, PeerCapability(1, 3, 3));
  // The address is unspecified but the port is not 0, and that is enough for DIRECT=1.
  data.setDirectEndpoint({boost::asio::ip::address_v4::any(), 4000});
  data.addFallbackConnection(std::make_shared<FallbackConnectionWebsocket>(nullptr, nullptr));
  data.setReason(1234);
  data.setDescription("via relay");
  // A remote result without a transceiver gives U_REMOTE.
  data.setRemoteResult(nullptr);
  EXPECT_EQ(printed(data),
            "(12.34.56) PROTO=200 FB=1 DIRECT=1 CRYPTO=0 NULLCRYPTO=0,U_REMOTE,uCon:0,reason:1234,"
            "'via relay'");
  EXPECT_EQ(data.peerCapability().bits(), 3u);

  // An IPv6 unspecified address with port 0 is still no direct endpoint.
  data.setDirectEndpoint({boost::asio::ip::address_v6::any(), 0});
  EXPECT_NE(printed(data).find("DIRECT=0"), std::string::npos);
}

TEST_F(ConnectDataTest, StateAndConnectNames) {
  struct Case {
    int value;
    const char* state;
    const char* connect;
  } cases[] = {
      {0, ",U_NONE", "FAILURE"}, {1, ",U_LOCAL", "UDT"}, {2, ",U_REMOTE", "TCP"},
      {3, " U_DIRECT", "UDP"},   {7, ",U_??", "7"},      {-1, ",U_??", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(ClientPeerConnectData::stateText(c.value), c.state);
    EXPECT_EQ(ConnectionData::connectName(c.value), c.connect);
  }
}

// Passing a transceiver, in contrast to a null one, makes the state U_DIRECT.
TEST_F(ConnectDataTest, RemoteResultWithTransceiverIsDirectAndTakenOnce) {
  ClientPeerConnectData data(std::make_shared<ConnectHandle>());
  auto transceiver =
      TransceiverUDP::create("direct", true, {boost::asio::ip::address_v4::loopback(), 9});
  data.setRemoteResult(transceiver);
  EXPECT_EQ(data.state(), ClientPeerConnectData::U_DIRECT);
  EXPECT_NE(printed(data).find(" U_DIRECT,uCon:0"), std::string::npos);
  // Taking it empties the record, so the second call returns null and two callers cannot both
  // receive the transceiver.
  EXPECT_EQ(data.takeDirectTransceiver(), transceiver);
  EXPECT_FALSE(data.takeDirectTransceiver());
}

}  // namespace
}  // namespace tarvo
