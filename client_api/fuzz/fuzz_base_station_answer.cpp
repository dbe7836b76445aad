// Fuzzes the client's check of a base station's answers as its handshake state machine reads
// them: the answer to CP_REQ_SP (round 1) and, after a fixed valid round 1, the answer to
// CP_CONN_SP (round 2), with what the client learns from them (gateway, web-socket gateway,
// syslog settings, capabilities, device endpoints) and the CP_CONN_SP request an accepted
// round 1 makes.
//
// The first byte picks the case:
//   bit 0  round 2 (else round 1)
//   bit 1  null handshake codes: the sealed part is plain, so its payloads are reached directly
//   bit 2  round 2 with handshake codes: the VERIFY bytes at the end are replaced with the hash
//          the client expects, so the checks past the hash are reached too
// The rest is the answer's bytes. The base station's answers are built by the test base station
// (testing/base_station) from the client's real requests; its certificates are made at start.
// An answer sealed with the public key of another run does not open; the null-code seeds reach
// the gateway and syslog payloads whatever the run.
//
// A base station's syslog settings install a syslog sender for the host they name, so the start
// moves the process into a network namespace of its own (only a loopback, down): nothing leaves.
//
// With TARVO_FUZZ_SEED_DIR set, the start writes the seeds: valid answers of both rounds with
// GW, GWWS and SYSLOG_CONFIG payloads, for both kinds of codes.
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/endpoint.h"
#include "base_station/fake_base_station.h"
#include "base_station/test_identities.h"
#include "comm/handshake/facadecontextcpsp.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/handshake/handshake_labels.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "crypto/keyedhash.h"
#include "throwaway_configuration.h"
#include "util/stun/ipx_info.h"
#include "util/syslog_config.h"

namespace {

using tarvo::FacadeContextConnect;
using tarvo::FacadeContextCP_SP;
using tarvo::FacadeImpl;
using tarvo::Packet;
using tarvo::testing::FakeBaseStation;
using tarvo::testing::FakeBaseStationOptions;
using Bytes = std::vector<std::uint8_t>;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::uint32_t kClientPart = 1001;
const UdpEndpoint kStation(boost::asio::ip::make_address("127.0.0.1"), 5570);

struct Fixture {
  tarvo::testing::TestIdentities identities;
  // Per kind of codes (0: handshake codes, 1: null codes): the station and its valid answer to
  // round 1 (it keeps the challenge of that answer for the client part).
  std::unique_ptr<FakeBaseStation> station[2];
  Bytes requireAnswer[2];
};
Fixture* g_fixture = nullptr;

std::shared_ptr<FacadeContextCP_SP> newContext(bool nullCodes) {
  auto context = std::make_shared<FacadeContextCP_SP>(kClientPart, 2);
  context->crypto()->initCodes(nullCodes);
  context->crypto()->setLocalCertificate(g_fixture->identities.client);
  // The client checks the base station's certificate against its roots before round 2; here
  // it is the one certificate the answers may carry.
  context->crypto()->setRemoteCertificate(g_fixture->identities.baseStation);
  context->setThisEnd(tarvo::IpxInfo(UdpEndpoint(boost::asio::ip::make_address("10.0.0.2"), 4000),
                                     UdpEndpoint(boost::asio::ip::make_address("192.0.2.2"), 4000),
                                     0));
  return context;
}

Bytes bytesOf(const FacadeImpl& facade) {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  check(facade.encodedBytes(bytes, size));
  return Bytes(bytes, bytes + size);
}

std::shared_ptr<Packet> received(const std::uint8_t* bytes, std::size_t size) {
  return std::make_shared<Packet>(bytes, size, tarvo::Endpoint(kStation));
}

// A context after a fixed valid round 1, with its CP_CONN_SP request; null when that failed.
std::shared_ptr<FacadeContextCP_SP> afterRoundOne(bool nullCodes,
                                                  std::shared_ptr<FacadeImpl>* request = nullptr) {
  std::shared_ptr<FacadeContextCP_SP> context = newContext(nullCodes);
  std::shared_ptr<FacadeImpl> first = context->createRequest(1, "device@tarvo.test");
  check(first != nullptr);
  const Bytes& answer = g_fixture->requireAnswer[nullCodes ? 1 : 0];
  std::shared_ptr<FacadeImpl> response = context->analyse(received(answer.data(), answer.size()));
  check(response != nullptr && context->state() == FacadeContextConnect::AWAIT_co_CP_REQ_SP_RSP);
  std::shared_ptr<FacadeImpl> second = context->factorySender(response);
  check(second != nullptr && context->state() == FacadeContextConnect::AWAIT_co_CP_CONN_SP_RSP);
  if (request != nullptr) *request = second;
  return context;
}

FakeBaseStationOptions stationOptions(bool nullCodes) {
  FakeBaseStationOptions options;
  options.certificate = g_fixture->identities.baseStation;
  options.nullCrypto = nullCodes;
  options.ep = kStation;
  options.websocketUrl = "wss://gateway.tarvo.test/ws";
  tarvo::SyslogConfig syslog;
  syslog.host = "127.0.0.1";
  syslog.port = 5514;
  syslog.hostName = "fuzz";
  syslog.logSetting = "FACADE.info";
  syslog.enabled = false;
  options.syslog = syslog;
  return options;
}

// The round-1 answer of a test base station to a fresh context's request.
Bytes requireAnswer(FakeBaseStation& station, bool nullCodes) {
  std::shared_ptr<FacadeContextCP_SP> context = newContext(nullCodes);
  std::shared_ptr<FacadeImpl> request = context->createRequest(1, "device@tarvo.test");
  check(request != nullptr);
  const std::vector<Bytes> answers = station.answer(bytesOf(*request), kStation);
  check(answers.size() == 1);
  return answers[0];
}

void writeSeed(const char* dir, const std::string& name, std::uint8_t selector,
               const Bytes& bytes) {
  std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
  out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void writeSeeds(const char* dir) {
  for (const bool nullCodes : {false, true}) {
    const std::string codes = nullCodes ? "null" : "signed";
    const std::uint8_t codeBit = nullCodes ? 2 : 0;
    struct Variant {
      const char* name;
      void (*change)(FakeBaseStationOptions&);
    };
    const Variant variants[] = {
        {"gw_gwws_syslog", [](FakeBaseStationOptions&) {}},
        {"syslog_enabled",
         [](FakeBaseStationOptions& o) {
           o.syslog->enabled = true;
           o.syslog->expirySeconds = 60;
         }},
        {"gw_in_clear", [](FakeBaseStationOptions& o) { o.gatewayOutsideCrypto = true; }},
        {"no_gateway",
         [](FakeBaseStationOptions& o) {
           o.sendGateway = false;
           o.websocketUrl.reset();
           o.syslog.reset();
         }},
        {"notify",
         [](FakeBaseStationOptions& o) {
           o.notifyConnect = {{0x8004, {1, 2}}};
         }},
        {"notify_with_payloads",
         [](FakeBaseStationOptions& o) {
           o.notifyConnect = {{0x8004, {}}};
           o.notifyWithPayloads = true;
         }},
        {"aes_and_capabilities",
         [](FakeBaseStationOptions& o) {
           o.codes = {
               static_cast<std::uint16_t>(tarvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256)};
           o.capabilityBits = {{2, true}, {4, false}};
         }},
    };
    FakeBaseStation& station = *g_fixture->station[nullCodes ? 1 : 0];
    for (const Variant& variant : variants) {
      station.update([&](FakeBaseStationOptions& options) {
        options = stationOptions(nullCodes);
        variant.change(options);
      });
      writeSeed(dir, "round1_" + codes + "_" + variant.name, codeBit,
                requireAnswer(station, nullCodes));
      // Round 2 answers the request of a context that took the fixed round 1.
      std::shared_ptr<FacadeImpl> request;
      std::shared_ptr<FacadeContextCP_SP> context = afterRoundOne(nullCodes, &request);
      const std::vector<Bytes> answers = station.answer(bytesOf(*request), kStation);
      if (answers.size() != 1) {
        std::fprintf(stderr, "no round-2 seed %s/%s: %s\n", codes.c_str(), variant.name,
                     station.lastRefusal().c_str());
        continue;
      }
      writeSeed(dir, "round2_" + codes + "_" + variant.name,
                static_cast<std::uint8_t>(1 | codeBit | (nullCodes ? 0 : 4)), answers[0]);
    }
    station.update([&](FakeBaseStationOptions& options) { options = stationOptions(nullCodes); });
  }
}

// Replaces the last hash-length bytes with the hash the client expects over the rest.
void resign(FacadeContextCP_SP& context, const FacadeImpl& request, Bytes& answer) {
  tarvo::CryptoContext& crypto = *context.crypto();
  const std::size_t length = tarvo::KeyedHash::hashLength(crypto.hashCode());
  if (answer.size() < length) return;
  tarvo::KeyedHash hash("CPsp", crypto.hashCode(), crypto.secret(), 0, 0);
  for (const auto& certificate : {crypto.localCertificate(), crypto.remoteCertificate()}) {
    hash->update(certificate->der().data(), certificate->der().size());
  }
  const Bytes sent = bytesOf(request);
  hash->update(sent.data(), sent.size());
  hash->update(answer.data(), answer.size() - length);
  hash->final(tarvo::handshake::kServerSideLabel);
  std::memcpy(answer.data() + answer.size() - length, hash->digest(), length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::perror("a network namespace of its own (unshare)");
    std::abort();
  }
  tarvo::testing::readThrowawayConfiguration();
  g_fixture = new Fixture();
  for (const bool nullCodes : {false, true}) {
    const int kind = nullCodes ? 1 : 0;
    g_fixture->station[kind] = std::make_unique<FakeBaseStation>(stationOptions(nullCodes));
    g_fixture->requireAnswer[kind] = requireAnswer(*g_fixture->station[kind], nullCodes);
  }
  if (const char* dir = std::getenv("TARVO_FUZZ_SEED_DIR")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool roundTwo = (data[0] & 1) != 0;
  const bool nullCodes = (data[0] & 2) != 0;
  const bool resigned = (data[0] & 4) != 0 && roundTwo && !nullCodes;
  Bytes answer(data + 1, data + size);

  if (!roundTwo) {
    std::shared_ptr<FacadeContextCP_SP> context = newContext(nullCodes);
    check(context->createRequest(1, "device@tarvo.test") != nullptr);
    std::shared_ptr<FacadeImpl> response = context->analyse(received(answer.data(), answer.size()));
    if (response && context->state() == FacadeContextConnect::AWAIT_co_CP_REQ_SP_RSP) {
      // An accepted answer carries the challenge the next request signs.
      std::shared_ptr<FacadeImpl> next = context->factorySender(response);
      if (next) check(context->state() == FacadeContextConnect::AWAIT_co_CP_CONN_SP_RSP);
    }
    return 0;
  }

  std::shared_ptr<FacadeImpl> request;
  std::shared_ptr<FacadeContextCP_SP> context = afterRoundOne(nullCodes, &request);
  const std::uint16_t sequence = context->seqI();
  if (resigned) resign(*context, *request, answer);
  std::shared_ptr<Packet> packet = received(answer.data(), answer.size());
  std::shared_ptr<FacadeImpl> response = context->analyse(packet);
  if (context->state() == FacadeContextConnect::CONNECTED_TO_SP) {
    // Only an answer of this round, from the station of round 1, ends the handshake.
    check(response != nullptr);
    check(packet->type() == tarvo::PacketType::CP_CONN_SP && packet->isResponse());
    check(packet->sequence() == sequence);
  }
  return 0;
}
