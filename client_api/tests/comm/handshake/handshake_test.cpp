// The client's handshake against the test base station on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/version.h"
#include "base_station/fake_base_station.h"
#include "base_station/handshake_client.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextcpsp.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/handshake/handshake_labels.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/certificate.h"
#include "crypto/certificaterootstore.h"
#include "crypto/cryptocontext.h"
#include "support/config_fixture.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "util/buffer.h"
#include "util/syslog_adapter.h"

// TLOG_ENABLED in the tests below names only a level; the module it asks about is the one set
// here.
TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeBaseStation;
using testing::FakeBaseStationOptions;
using testing::HandshakeClientOptions;
using testing::HandshakeClientResult;
using Bytes = std::vector<std::uint8_t>;

// Serves both sides: it goes into the base station's certificate as the mail address and is the id
// the client insists on.
constexpr char kServerId[] = "bs@tarvo.test";

// The certificates of one test: a root both ends trust, the base station's and the client's.
struct Identities {
  // Has to stay the first member, because the certificates below are built from it and members are
  // initialized in the order of their declaration.
  test::TestPki pki;
  std::shared_ptr<Certificate> client = test::toCertificate(pki.user.get(), pki.userKey);
  std::shared_ptr<Certificate> baseStation =
      issue("Base Station", kServerId, pki.root.get(), pki.rootKey);
  CertificateRootStore roots;

  // Only the root is added. The client has to reach trust in the base station's certificate
  // through its issuer.
  Identities() { roots.addRoot(test::toCertificate(pki.root.get())); }

  static std::shared_ptr<Certificate> issue(const std::string& name, const std::string& mail,
                                            X509* issuer, EVP_PKEY* issuerKey) {
    // All certificates issued here share one key, so two of them differ in name and issuer but not
    // in key.
    EVP_PKEY* key = test::cachedRsaKey(6);
    X509Ptr x509 = test::makeCertificate(test::certFields(name, mail), key, issuer, issuerKey);
    return test::toCertificate(x509.get(), key);
  }
};

class HandshakeTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<test::TestConfiguration>();
    resetLog();
  }

  FakeBaseStationOptions stationOptions() {
    FakeBaseStationOptions options;
    options.certificate = ids_.baseStation;
    return options;
  }

  // Reads the station's address at the time of the call, so the tests call it after start().
  HandshakeClientOptions clientOptions(const FakeBaseStation& station) {
    HandshakeClientOptions options;
    options.baseStation = station.endpoint();
    options.certificate = ids_.client;
    // A plain pointer into the fixture, which outlives the handshake run by the test.
    options.roots = &ids_.roots;
    options.expectedServerId = kServerId;
    // In milliseconds, doubling with each resend: 100, 200 and 400 plus jitter for the three
    // resends. A client that gives up is done well before the 8 second limit, so running into the
    // limit means that it hangs.
    options.initialInterval = 100;
    options.maxRetransmissions = 3;
    options.limit = 8s;
    return options;
  }

  std::unique_ptr<test::TestConfiguration> configuration_;
  Identities ids_;
};

// Makes the gaps between resends follow the bare schedule, so a test can measure them.
std::uint8_t noJitter() { return 0; }

struct ConnectCase {
  const char* name;
  int code;
  std::uint8_t version;
  // Bytes of key material. It follows the data code and not the protocol version: the AES code
  // needs 96 under version 1 and version 2 alike, the null data code 72.
  std::size_t keyLength;
};

TEST_F(HandshakeTest, ConnectsAndLearnsHowToReachTheDevice) {
  const ConnectCase cases[] = {
      {"AES data code, version 2", CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, 2, 96},
      {"null data code, version 2", CryptoContext::CRYPT_W_NULL_DATA, 2, 72},
      {"AES data code, version 1", CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, 1, 96},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBaseStationOptions options = stationOptions();
    // The station offers a single code, so the client cannot pass by choosing another one.
    options.codes = {static_cast<std::uint16_t>(c.code)};
    options.websocketUrl = "wss://gateway.test/ws";
    options.descriptions = {{1, "1.4.2"}, {2, "http://first/"}, {2, "http://second/"}, {9, "x"}};
    FakeBaseStation station(options);
    ASSERT_TRUE(station.start());
    HandshakeClientOptions client = clientOptions(station);
    client.initialInterval = 1000;  // answers are not lost here
    client.overrideVersion = c.version;
    const HandshakeClientResult result = runHandshake(client);
    // Refers into result, which therefore has to live as long as the checks do.
    const FacadeContextCP_SP& context = *result.context;
    ASSERT_EQ(result.state, FacadeContextConnect::CONNECTED_TO_SP);

    // An empty optional would mean that the station never got to check a hash, so it has to hold a
    // value and that value has to be true.
    EXPECT_EQ(station.clientHashVerified(), std::optional<bool>(true));
    ASSERT_TRUE(station.keys());
    const testing::BaseStationKeys keys = *station.keys();
    // The base station checked the client's hash as the request's version has it.
    EXPECT_EQ(keys.version, c.version);
    EXPECT_EQ(context.version(), c.version);
    EXPECT_EQ(context.nsi(), (Nsi{1001, options.serverPart, options.extension}));
    // The two requests of the handshake have used the numbers 0 and 1, so 2 comes next.
    EXPECT_EQ(context.seqI(), 2);
    EXPECT_TRUE(context.peer() == Endpoint(station.endpoint()));
    EXPECT_EQ(context.gateway(), options.gateway);
    EXPECT_EQ(context.gatewayConnectionId().bytes(), options.gatewayId);
    EXPECT_EQ(context.websocketGatewayUrl(), "wss://gateway.test/ws");
    EXPECT_EQ(context.otherEnd(), options.deviceIpx);
    EXPECT_EQ(context.epEndpoint(), options.ep);
    EXPECT_EQ(context.microDescriptions().at(2), "http://first/");
    EXPECT_EQ(context.microDescriptions().at(9), "x");
    EXPECT_TRUE(context.capability().hasEncryptionCode(static_cast<std::uint16_t>(c.code)));
    EXPECT_TRUE(context.peerHasAsync());
    EXPECT_EQ(context.crypto()->dataCode(), c.code);
    EXPECT_EQ(context.crypto()->secret().keyMaterial().size(), c.keyLength);
    // Each side worked out the material for itself. Equal bytes show that they agree on the secret
    // and on the way the keys are derived from it.
    EXPECT_EQ(context.crypto()->secret().keyMaterial(), keys.keyMaterial);
    // No request is waiting for an answer any more.
    EXPECT_EQ(context.currentFacade(), nullptr);
    // One send for each of the two requests; a slow machine may add resends.
    EXPECT_GE(result.sends.size(), 2u);

    // The data phase: the client's helper and one made from the base station's keys.
    CryptoHelper clientSide(context);
    // Built from the station's keys alone and not from the client's context, so an error in the
    // client's own keys cannot cancel itself out.
    std::shared_ptr<CryptoContext> deviceContext = testing::makeDeviceCryptoContext(keys);
    ASSERT_TRUE(deviceContext);
    CryptoHelper device(deviceContext, keys.nsi, keys.version);
    const Bytes request = {'G', 'E', 'T', ' ', '/'};
    std::uint16_t sequence = 0;
    // With nullopt the helper picks the sequence number itself and reports it through the last
    // argument. The reply further down passes that number in, because an answer carries the
    // sequence of its request.
    std::shared_ptr<Packet> out =
        clientSide.encrypt(request.data(), request.size(), 0, {}, std::nullopt, 0, sequence);
    ASSERT_TRUE(out);
    std::shared_ptr<OBufferOwner> bytes = out->encodedBuffer();
    // Decoded afresh from length() bytes, as a receiver would do it, so that nothing but the
    // encoded form reaches the other side.
    auto atDevice = std::make_shared<Packet>(bytes->begin(), out->length(), Endpoint());
    ASSERT_TRUE(device.decryptAndVerify(atDevice));
    std::shared_ptr<Payload> enclosing;
    auto body = std::dynamic_pointer_cast<PayloadCrypto>(
        atDevice->findPayload(PayloadType::CRYPTO, 0, enclosing));
    // decryptedData() is a pointer that can be null, so it is tested before the comparison reads
    // through it.
    ASSERT_TRUE(body && body->decryptedData());
    EXPECT_EQ(*body->decryptedData(), request);
    // 300 is not a multiple of the 16-byte AES block (18 * 16 = 288, 12 left over), so with the
    // AES code the last block is only partly filled.
    const Bytes reply(300, 0x42);
    std::shared_ptr<Packet> back =
        device.encrypt(reply.data(), reply.size(), 0, {}, sequence, 0, sequence);
    ASSERT_TRUE(back);
    std::shared_ptr<OBufferOwner> backBytes = back->encodedBuffer();
    auto atClient = std::make_shared<Packet>(backBytes->begin(), back->length(), Endpoint());
    EXPECT_TRUE(clientSide.decryptAndVerify(atClient));
    EXPECT_EQ(atClient->sequence(), sequence);
  }
}

// ---- the client's own bytes against vectors worked out by hand

void putU32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Finds the needle as one unbroken run at any offset, so the test need not know where the payload
// stands in the packet.
bool containsRun(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// The result points into the caller's vector, which must stay alive and unchanged while it is
// used; null means that no such packet came. Resends do not matter, as the first match is taken.
const testing::FakeBaseStation::Received* firstOfType(
    const std::vector<testing::FakeBaseStation::Received>& records, std::uint8_t type) {
  for (const auto& record : records) {
    if (record.type == type) return &record;
  }
  return nullptr;
}

// HMAC-SHA1 of `data` under `key`, cut to the 12 bytes the handshake's hash code keeps.
Bytes hmacSha1Cut(const Bytes& key, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), data.data(),
                data.size(), out, sizeof out, &length) == nullptr ||
      length < 12) {
    return {};
  }
  return Bytes(out, out + 12);
}

// The client's capability record goes out in CP_REQ_SP as a CAPABILITY payload (type 0x3B,
// flags 0x80, length 13: kind 0, bits, mask) and into the CP_CONN_SP hash as the 18-byte record
// 1, own major, own minor, kind 0, bits, mask (only above version 1). Bits: Dir 0x1, Fb 0x2,
// Tag 0x20, FrC 0x40, Asy 0x100, ClU 0x400; a switched-off Dir or Fb stays known in the mask.
TEST_F(HandshakeTest, OwnCapabilitiesAndTheHashRecordMatchHandWorkedBytes) {
  struct Case {
    const char* name;
    const char* setting;
    std::uint8_t version;
    std::uint32_t bits;
    std::uint32_t mask;
  };
  // The default value is the sum of the six bits above: 0x1 + 0x2 + 0x20 + 0x40 + 0x100 + 0x400 =
  // 0x563. Without Dir it is 0x562 and without Fb 0x561, while the mask stays 0x563 in both cases.
  const Case cases[] = {
      {"defaults", "", 2, 0x563, 0x563},
      {"direct connections off", "disableDirectConnection=1", 2, 0x562, 0x563},
      {"relays off", "disableFallback=1", 2, 0x561, 0x563},
      {"version 1 hashes no record", "", 1, 0x563, 0x563},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the configuration from SetUp before the station and the client are made, so that
    // the whole handshake runs under this row's setting.
    configuration_ = std::make_unique<test::TestConfiguration>(std::string(c.setting) + "\n");
    FakeBaseStation station(stationOptions());
    ASSERT_TRUE(station.start());
    HandshakeClientOptions client = clientOptions(station);
    client.initialInterval = 1000;
    client.overrideVersion = c.version;
    const HandshakeClientResult result = runHandshake(client);
    ASSERT_EQ(result.state, FacadeContextConnect::CONNECTED_TO_SP);
    ASSERT_TRUE(station.keys());
    // Kept in a variable because require and connect below point into it.
    const auto records = station.received();

    const auto* require = firstOfType(records, PacketType::CP_REQ_SP);
    ASSERT_TRUE(require);
    // Type, flags and a two-byte length, then the kind. The length counts its own header: 4 + 1 +
    // 4 + 4 = 13, or 0x0D.
    Bytes capability = {0x3B, 0x80, 0x00, 0x0D, 0x00};
    putU32(capability, c.bits);
    putU32(capability, c.mask);
    EXPECT_TRUE(containsRun(require->bytes, capability))
        << test::toHex(require->bytes.data(), require->bytes.size());

    const auto* connect = firstOfType(records, PacketType::CP_CONN_SP);
    ASSERT_TRUE(connect);
    ASSERT_GT(connect->bytes.size(), 12u);
    // The order of the hashed parts is fixed: the client's certificate, the station's certificate,
    // the capability record, the request itself and the label. Any other order gives a different
    // hash. The client's certificate is copied, as the rest is appended to it.
    Bytes input = ids_.client->der();
    const Bytes& stationDer = ids_.baseStation->der();
    input.insert(input.end(), stationDer.begin(), stationDer.end());
    // Version 1 leaves the record out of the hash, although the same capabilities still travel in
    // CP_REQ_SP.
    if (c.version > 1) {
      const Version own = Version::current();
      Bytes record = {1};
      putU32(record, own.major);
      putU32(record, own.minor);
      record.push_back(0);
      putU32(record, c.bits);
      putU32(record, c.mask);
      // 1 + 4 + 4 + 1 + 4 + 4 bytes; a wrong total would otherwise show up only as a hash that
      // does not match.
      ASSERT_EQ(record.size(), 18u);
      input.insert(input.end(), record.begin(), record.end());
    }
    // Works on a copy, because the received bytes still hold the client's hash that is compared at
    // the end.
    Bytes request = connect->bytes;
    std::fill(request.end() - 12, request.end(), 0);  // the VERIFY bytes, still zero
    input.insert(input.end(), request.begin(), request.end());
    const std::string label = handshake::kClientSideLabel;
    input.insert(input.end(), label.begin(), label.end());
    // The key comes from the station's side, so the client's hash is checked with material the
    // client did not supply.
    const Bytes expected = hmacSha1Cut(station.keys()->keyMaterial, input);
    // Tells a failed HMAC call, which gives no bytes at all, from a hash that differs.
    ASSERT_EQ(expected.size(), 12u);
    EXPECT_EQ(Bytes(connect->bytes.end() - 12, connect->bytes.end()), expected);
  }
}

// A CP_CONN_SP answer with a NOTIFY besides its CRYPTO (gateway, web-socket gateway), CAPABILITY
// and VERIFY payloads: what it says of the gateway and capabilities is still learnt, and the
// handshake ends in ERROR_CP_SP with the notification.
TEST_F(HandshakeTest, ANotifyBesideTheWholeConnectAnswerStillUpdatesTheGatewayAndCapabilities) {
  FakeBaseStationOptions options = stationOptions();
  // The notification has no data of its own, only the code.
  options.notifyConnect = std::make_pair(0x8009u, Bytes{});
  options.notifyWithPayloads = true;
  options.gateway =
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.9"), 4999);
  options.gatewayId = Bytes(20, 0x5C);
  options.websocketUrl = "wss://gateway.test/notified";
  options.capabilityBits = {{4, true}, {10, true}};
  FakeBaseStation station(options);
  ASSERT_TRUE(station.start());
  const HandshakeClientResult result = runHandshake(clientOptions(station));
  const FacadeContextCP_SP& context = *result.context;
  // Checked without ending the test, since the context can be read in the error state too and the
  // values below are the point here.
  EXPECT_EQ(result.state, FacadeContextConnect::ERROR_CP_SP);
  EXPECT_EQ(context.notifyCode(), 0x8009u);
  EXPECT_EQ(context.gateway(), options.gateway);
  EXPECT_EQ(context.gatewayConnectionId().bytes(), options.gatewayId);
  EXPECT_EQ(context.websocketGatewayUrl(), "wss://gateway.test/notified");
  EXPECT_TRUE(context.capability().test(4));
  EXPECT_TRUE(context.capability().test(10));
}

// Every line of the handshake context starts with the connection's Nsi, also those of the
// web-socket gateway and the syslog settings an answer brings; "Illegal event in this state:"
// is the one line without it.
TEST_F(HandshakeTest, LinesOfTheHandshakeContextStartWithTheNsi) {
  // The lines searched for may be written at a fine level, so everything down to trace is
  // captured.
  resetLog({"DEFAULT.trace"});
  FakeBaseStationOptions options = stationOptions();
  options.websocketUrl = "wss://gateway.test/ws";
  SyslogConfig syslog;
  syslog.host = "127.0.0.1";
  syslog.port = 9;
  options.syslog = syslog;
  FakeBaseStation station(options);
  ASSERT_TRUE(station.start());
  HandshakeClientOptions client = clientOptions(station);
  client.initialInterval = 1000;  // answers are not lost here
  const HandshakeClientResult result = runHandshake(client);
  // Done before the assertion, which would leave the test at once on failure and keep the syslog
  // settings of the answer in force for the tests that follow.
  SyslogConfig off;
  off.enabled = false;
  applySyslogConfig(off);
  ASSERT_EQ(result.state, FacadeContextConnect::CONNECTED_TO_SP);
  std::ostringstream nsi;
  nsi << result.context->nsi();
  // Counts the lines found, because a loop that finds none would pass without having checked
  // anything.
  int seen = 0;
  for (const std::string& message : capture->messages()) {
    for (const char* text : {"websocket gateway node ", "Syslog config payload "}) {
      if (message.find(text) == std::string::npos) continue;
      ++seen;
      // The record's text follows its place ("file.cpp(187):") and padding.
      const std::size_t place = message.find("): ");
      ASSERT_NE(place, std::string::npos) << message;
      const std::size_t start = message.find_first_not_of(' ', place + 2);
      // The space after the Nsi is compared as well, so the line has to begin with the complete
      // Nsi and not just with characters that happen to match.
      EXPECT_EQ(message.compare(start, nsi.str().size() + 1, nsi.str() + " "), 0) << message;
    }
  }
  // One line for each of the two texts.
  EXPECT_EQ(seen, 2);
}

struct RefusalCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table capture nothing and get all they change
  // or need as arguments.
  void (*station)(FakeBaseStationOptions&, Identities&);
  const char* line;          // a line the client must log
  std::uint32_t notifyCode;  // 0: the client gives up instead
  bool connectSent;          // the base station saw a CP_CONN_SP
};

TEST_F(HandshakeTest, RefusesWhatItCannotTrust) {
  // There are two ways to fail. With notifyCode 0 the client discards the answer and keeps
  // resending until its retransmissions are used up; with any other code it ends the handshake
  // with that code. connectSent tells how far it got: false means that the first answer was
  // already refused.
  const RefusalCase cases[] = {
      {"flipped hash byte", [](FakeBaseStationOptions& o, Identities&) { o.badHash = true; },
       "Verification failure", 0, true},
      {"gateway outside the encrypted part",
       [](FakeBaseStationOptions& o, Identities&) { o.gatewayOutsideCrypto = true; },
       "Can't retrieve Gateway (1)", 0, true},
      {"answers with the wrong sequence",
       [](FakeBaseStationOptions& o, Identities&) { o.wrongSequence = true; }, "", 0, false},
      {"second answer for another connection",
       [](FakeBaseStationOptions& o, Identities&) { o.wrongNsi = true; },
       " unexpected NSI in message: ", 0, true},
      {"no certificate", [](FakeBaseStationOptions& o, Identities&) { o.noCertificate = true; },
       "Server Certificate missing", 0, false},
      {"wrong name",
       [](FakeBaseStationOptions& o, Identities& ids) {
         // Signed by the root the client trusts, so the name is the only thing wrong with it.
         o.certificate = Identities::issue("Base Station", "other@tarvo.test", ids.pki.root.get(),
                                           ids.pki.rootKey);
       },
       "", 0x8006, false},
      {"untrusted chain",
       [](FakeBaseStationOptions& o, Identities&) {
         // A different key from the one used by issue(), and a root that is never added to the
         // client's store; the name in the issued certificate is the right one.
         EVP_PKEY* rootKey = test::cachedRsaKey(7);
         test::CertFields fields = test::certFields("Other Root");
         // Marks the other root as an authority, so that the chain fails for an unknown root and
         // not for an issuer that may not issue.
         fields.ca = true;
         X509Ptr root = test::makeCertificate(fields, rootKey);
         o.certificate = Identities::issue("Base Station", kServerId, root.get(), rootKey);
       },
       "", 0x8002, false},
      {"version conflict",
       [](FakeBaseStationOptions& o, Identities&) {
         // The two data bytes reach the log as the range [2-3].
         o.notifyRequire = std::make_pair(0x8005u, Bytes{2, 3});
       },
       " Protocol version conflict, supported by ServerPeer: [2-3]", 0x8005, false},
      {"answer in a version the client does not speak",
       [](FakeBaseStationOptions& o, Identities&) { o.version = 3; },
       " Protocol version not supported: 3", 0x8005, false},
      {"no data code the library speaks",
       [](FakeBaseStationOptions& o, Identities&) { o.codes.clear(); }, " No data crypto for code",
       0x8008, true},
      {"device busy",
       [](FakeBaseStationOptions& o, Identities&) {
         o.notifyConnect = std::make_pair(0x8009u, Bytes{});
       },
       "", 0x8009, true},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetLog({"PROTOCOL.warn"});
    FakeBaseStationOptions options = stationOptions();
    // The row changes the options before the station is built from them.
    c.station(options, ids_);
    FakeBaseStation station(options);
    ASSERT_TRUE(station.start());
    const HandshakeClientResult result = runHandshake(clientOptions(station));
    EXPECT_EQ(result.state, FacadeContextConnect::ERROR_CP_SP);
    // The handshake must end by the client's own decision and not because the overall limit was
    // reached.
    EXPECT_FALSE(result.timedOut);
    // Exactly one of the two holds in each row: the client gave up, or it has a notify code.
    EXPECT_EQ(result.gaveUp, c.notifyCode == 0);
    EXPECT_EQ(result.context->notifyCode(), c.notifyCode);
    if (*c.line != '\0') {
      EXPECT_TRUE(capture->contains(c.line)) << c.line;
    }
    const auto received = station.received();
    // Any one will do, since a CP_CONN_SP that gets no usable answer is sent several times.
    const bool connectSent = std::any_of(received.begin(), received.end(), [](const auto& r) {
      return r.type == PacketType::CP_CONN_SP;
    });
    EXPECT_EQ(connectSent, c.connectSent);
  }
}

TEST_F(HandshakeTest, WebSocketGatewayIdReplacesTheRelayId) {
  FakeBaseStationOptions options = stationOptions();
  options.websocketUrl = "wss://gw.test/";
  // Differs from the station's relay id, which stays at its default, so the checks can tell which
  // of the two was kept.
  options.websocketGatewayId = Bytes(20, 0x5A);
  FakeBaseStation station(options);
  ASSERT_TRUE(station.start());
  const HandshakeClientResult result = runHandshake(clientOptions(station));
  ASSERT_EQ(result.state, FacadeContextConnect::CONNECTED_TO_SP);
  EXPECT_EQ(result.context->gatewayConnectionId().bytes(), Bytes(20, 0x5A));
  // Only the id is replaced; the relay's address stays as the answer gave it.
  EXPECT_EQ(result.context->gateway(), options.gateway);
  EXPECT_TRUE(capture->contains(" != GatewayConnectionId "));
}

TEST_F(HandshakeTest, NullCryptoConnectsWithoutHashCheck) {
  FakeBaseStationOptions options = stationOptions();
  // Null crypto has to be switched on at both ends, here for the station and below for the client.
  options.nullCrypto = true;
  options.badHash = true;  // not looked at with null crypto
  FakeBaseStation station(options);
  ASSERT_TRUE(station.start());
  HandshakeClientOptions client = clientOptions(station);
  client.nullCrypto = true;
  const HandshakeClientResult result = runHandshake(client);
  ASSERT_EQ(result.state, FacadeContextConnect::CONNECTED_TO_SP);
  // With null crypto the device's address is not taken over and stays at its default value,
  // whereas the gateway id is still learnt.
  EXPECT_EQ(result.context->otherEnd(), IpxInfo());
  EXPECT_EQ(result.context->gatewayConnectionId().bytes(), options.gatewayId);
}

TEST_F(HandshakeTest, ResendsFollowTheRetransmissionSchedule) {
  FakeBaseStationOptions options = stationOptions();
  // The first three requests get no answer, so the fourth is the first one that can succeed.
  options.dropFirst = 3;
  FakeBaseStation station(options);
  ASSERT_TRUE(station.start());
  HandshakeClientOptions client = clientOptions(station);
  client.initialInterval = 100;
  // More than the three resends needed, so the client does not give up before it is answered.
  client.maxRetransmissions = 6;
  client.jitter = noJitter;
  const HandshakeClientResult result = runHandshake(client);
  ASSERT_EQ(result.state, FacadeContextConnect::CONNECTED_TO_SP);
  std::size_t requests = 0;
  for (const auto& r : station.received()) {
    if (r.type == PacketType::CP_REQ_SP) ++requests;
  }
  ASSERT_GE(requests, 4u);
  // The gaps the client kept: on a loaded machine the base station's own receive times can
  // bunch up, the sender's cannot come early.
  ASSERT_GE(result.sends.size(), 5u);
  // Takes the first four sends only. The fifth belongs to the next request and goes out when the
  // answer comes, not on the schedule.
  const std::vector<std::chrono::steady_clock::time_point> times(result.sends.begin(),
                                                                 result.sends.begin() + 4);
  const long expected[] = {100, 200, 400};
  for (std::size_t i = 1; i < times.size(); ++i) {
    const long gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count();
    // The cast to milliseconds cuts off the fraction, so a few milliseconds less are allowed.
    EXPECT_GE(gap, expected[i - 1] - 5) << i;
    // A loaded machine may send late, never early.
    EXPECT_LE(gap, expected[i - 1] * 2 + 150) << i;
  }
}

TEST_F(HandshakeTest, GivesUpAfterTheAllowedRetransmissions) {
  FakeBaseStationOptions options = stationOptions();
  // Far more than the client will send, so no request is ever answered.
  options.dropFirst = 100;
  FakeBaseStation station(options);
  ASSERT_TRUE(station.start());
  HandshakeClientOptions client = clientOptions(station);
  client.initialInterval = 10;
  client.maxRetransmissions = 3;
  const HandshakeClientResult result = runHandshake(client);
  EXPECT_TRUE(result.gaveUp);
  // The first send and the three resends.
  EXPECT_EQ(result.sends.size(), 4u);
  // The line is written at debug level, so it is required only when that level is on.
  EXPECT_TRUE(capture->contains("Giving up, before retransmission no 3") || !TLOG_ENABLED(debug));
}

// Lower-case hex of bytes, for searching dumps.
std::string hex(const std::uint8_t* p, std::size_t n) { return test::toHex(p, n); }

// Dumps break up their bytes with spaces and line ends and may use capitals. With both evened out,
// "AB CD" in a dump matches the needle "abcd". The casts are needed because isspace and tolower
// are undefined for negative char values.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

TEST_F(HandshakeTest, LogsAndPrintsNeverShowTheSecretOrKeys) {
  // Switches on the finest levels, since those are the ones that write packet contents.
  resetLog({"*.trace", "PROTOCOL.verb1", "PROTOCOL.verb2", "DEFAULT.user1", "DEFAULT.user2"});
  FakeBaseStation station(stationOptions());
  ASSERT_TRUE(station.start());
  const HandshakeClientResult result = runHandshake(clientOptions(station));
  ASSERT_EQ(result.state, FacadeContextConnect::CONNECTED_TO_SP);
  ASSERT_TRUE(station.keys());
  std::ostringstream printed;
  // Printing and dumping a request are separate ways out for its bytes, so their texts are
  // searched along with the log.
  result.lastRequest->print(printed);
  std::vector<std::string> texts = capture->messages();
  texts.push_back(printed.str());
  const std::uint8_t* request = nullptr;
  std::size_t requestSize = 0;
  ASSERT_TRUE(result.lastRequest->encodedBytes(request, requestSize));
  std::ostringstream dumped;
  packetDumpPrinter(dumped, makeBufferView(request, requestSize, 1, 256));
  texts.push_back(dumped.str());
  const testing::BaseStationKeys keys = *station.keys();
  for (const Bytes* secret : {&keys.secret, &keys.keyMaterial}) {
    // Looks for 6-byte pieces starting at every third byte. A run of 8 leaked bytes always holds a
    // whole piece: one that starts at byte 4 covers 4 to 11 and so contains the piece from 6 to
    // 11.
    for (std::size_t at = 0; at + 6 <= secret->size(); at += 3) {
      const std::string needle = hex(secret->data() + at, 6);
      for (const std::string& text : texts) {
        ASSERT_EQ(squeezed(text).find(needle), std::string::npos) << text;
      }
    }
  }
}

TEST_F(HandshakeTest, RemoteSyslogSettingsCannotSwitchOnTrace) {
  FakeBaseStationOptions options = stationOptions();
  SyslogConfig syslog;
  syslog.host = "127.0.0.1";
  syslog.port = 9;
  // Asks for more than a base station may switch on; the client is to apply it as "*.debug".
  syslog.logSetting = "*.trace";
  options.syslog = syslog;
  FakeBaseStation station(options);
  ASSERT_TRUE(station.start());
  const HandshakeClientResult result = runHandshake(clientOptions(station));
  ASSERT_EQ(result.state, FacadeContextConnect::CONNECTED_TO_SP);
  // Debug on and trace off together show that the setting was lowered, and the captured line shows
  // that the client said so.
  EXPECT_TRUE(TLOG_ENABLED(debug));
  EXPECT_FALSE(TLOG_ENABLED(trace));
  EXPECT_TRUE(capture->contains("limited to '*.debug'"));
  // The syslog settings belong to the process and not to the connection, so they are taken back
  // for the tests that follow.
  SyslogConfig off;
  off.enabled = false;
  applySyslogConfig(off);
}

// What the connection is told about the base station and the device: the base station's own
// identity (for the protocol byte and the log) and the device information of its answer.
TEST_F(HandshakeTest, LearnsThePeerIdAndTheDeviceInformation) {
  {
    // Before any answer there is no peer id and no device information, so what the rows below find
    // can only come from the handshake.
    const FacadeContextCP_SP fresh(1001, 2);
    EXPECT_FALSE(fresh.hasPeerId());
    EXPECT_TRUE(fresh.microInfo().empty());
    EXPECT_FALSE(fresh.cryptoMayBeDisabled());
  }
  const struct {
    const char* name;
    // The kind the station puts into its VERSION payload; 0 makes it leave the payload out. A kind
    // without a name is printed as its number, so 9 gives "9-".
    int versionKind;
    bool hasPeerId;
    std::string printedKind;
  } cases[] = {
      {"base station", 2, true, "SP-"},
      {"gateway", 4, true, "GW-"},
      {"kind outside the table", 9, true, "9-"},
      {"no VERSION in the answer", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBaseStationOptions options = stationOptions();
    options.versionKind = c.versionKind;
    // Neither sorted nor unique. The printed text must come out by ascending kind, 1, 2 and 6,
    // with the first of the two entries for kind 2.
    options.descriptions = {{6, "1"}, {1, "1.4.2"}, {2, "http://first/"}, {2, "http://second/"}};
    FakeBaseStation station(options);
    ASSERT_TRUE(station.start());
    const HandshakeClientResult result = runHandshake(clientOptions(station));
    ASSERT_EQ(result.state, FacadeContextConnect::CONNECTED_TO_SP);
    const FacadeContextCP_SP& context = *result.context;
    EXPECT_EQ(context.hasPeerId(), c.hasPeerId);
    // The id is read only when there is one; without VERSION in the answer nothing is printed.
    if (c.hasPeerId) {
      std::ostringstream printed;
      printed << context.peerId();
      std::ostringstream version;
      version << Version::current();
      EXPECT_EQ(printed.str(), c.printedKind + version.str());
    }
    std::ostringstream info;
    info << context.microInfo();
    EXPECT_EQ(info.str(), ",microVERSION:1.4.2,microURL:http://first/,microLOCAL_CONNECTION_PSK:1");
  }
}

// Switching direct connections off clears the device's Udp bit for good: the second answer,
// which reports it again, does not bring it back; other bits still follow the answers.
TEST_F(HandshakeTest, DisabledDirectConnectionStaysOffThroughTheSecondAnswer) {
  constexpr int kUdp = 4;
  constexpr int kTag = 5;
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable ? "disabled" : "allowed");
    FakeBaseStationOptions options = stationOptions();
    // Tag goes along with Udp as a control: it shows that the answer's bits are taken over even
    // when Udp is held back.
    options.deviceBits = (1U << kUdp) | (1U << kTag);
    FakeBaseStation station(options);
    ASSERT_TRUE(station.start());
    HandshakeClientOptions client = clientOptions(station);
    client.disableDirectConnection = disable;
    const HandshakeClientResult result = runHandshake(client);
    ASSERT_EQ(result.state, FacadeContextConnect::CONNECTED_TO_SP);
    PeerCapability capability;
    ASSERT_TRUE(result.context->peerCapability(capability));
    // get() returns whether the bit is known and puts its value here. A disabled Udp bit has to
    // stay known with the value false, which test() alone could not tell from an unknown one.
    bool udp = true;
    ASSERT_TRUE(capability.get(kUdp, udp));
    EXPECT_EQ(udp, !disable);
    EXPECT_TRUE(capability.test(kTag));
  }
  FacadeContextCP_SP context(1001, 2);
  // Bit numbers run from 0 to 31. -1 and 32 lie just outside and must change nothing, so the
  // context keeps its starting bits 0 and 1.
  context.disablePeerCapability(-1);
  context.disablePeerCapability(32);
  EXPECT_EQ(context.capability(), PeerCapability(0, 0x3, 0x3));
}

}  // namespace
}  // namespace tarvo
