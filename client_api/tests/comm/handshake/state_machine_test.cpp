// The CP-SP state machine's refusals, with packets made by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "comm/handshake/facadecontextcpsp.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "crypto/cryptocontext.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "util/buffer.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The hand-made answers name this address as their sender. Nothing is sent to it; the context
// takes it over as its peer once it accepts an answer.
const boost::asio::ip::udp::endpoint kStation(boost::asio::ip::make_address("127.0.0.1"), 7000);

class StateMachineTest : public test::FreshLogTest {
 protected:
  // The context gets a certificate here because createRequest refuses to work without one, as the
  // last part of the first test shows with a context that lacks it.
  void SetUp() override {
    configuration_ = std::make_unique<test::TestConfiguration>();
    resetLog({"PROTOCOL.trace"});
    context_ = std::make_unique<FacadeContextCP_SP>(1001, 2);
    context_->crypto()->setLocalCertificate(test::toCertificate(pki_.user.get(), pki_.userKey));
  }

  // A CP_REQ_SP answer: the challenge in clear or inside a null CRYPTO payload, and a CERT.
  std::shared_ptr<Packet> requireAnswer(std::uint16_t sequence, bool challengeInCrypto) {
    // 1001 is the id the context was created with. The 7 and 5 are the station's share: the
    // context logs itself as 1001.0.0 until a fitting answer makes it take over the whole triple.
    Packet packet(2, PacketType::CP_REQ_SP, sequence, Nsi{1001, 7, 5}, 0);
    const Bytes challenge(32, 0x33);
    auto nonce = std::make_shared<PayloadNonce>(challenge.size(), challenge.data());
    if (challengeInCrypto) {
      // The null code still wraps the nonce in a CRYPTO payload, so this answer differs from the
      // good one in where the challenge sits and not in its bytes.
      auto sealed =
          std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, context_->crypto());
      sealed->addEmbedded(nonce);
      packet.addPayload(sealed);
    } else {
      packet.addPayload(nonce);
    }
    packet.addPayload(std::make_shared<PayloadCert>(test::toCertificate(pki_.root.get())));
    std::shared_ptr<OBufferOwner> encoded = packet.encodedBuffer();
    // Only packet.length() bytes are copied, so that whatever else the encoding buffer holds does
    // not become part of the received datagram.
    Bytes bytes(encoded->begin(), encoded->begin() + packet.length());
    // The packet was built as a request, so the response bit is set in the encoded header before
    // the bytes are parsed again as something that came from the network.
    bytes[11] |= PacketHeader::kFlagResponse;
    return std::make_shared<Packet>(bytes.data(), bytes.size(), Endpoint(kStation));
  }

  std::unique_ptr<test::TestConfiguration> configuration_;
  test::TestPki pki_;
  std::unique_ptr<FacadeContextCP_SP> context_;
};

// The text of a captured record, without the place ("file.cpp(113):") and padding before it.
std::string recordText(const std::string& message) {
  // For "file.cpp(113):   (1001.0.0) Can't" the first "): " is the one after 113. The search for
  // text starts two characters later, at the padding, and stops at the bracket before 1001. A
  // message without a place comes back whole, and one with nothing but padding after the place
  // gives an empty string.
  const std::size_t place = message.find("): ");
  if (place == std::string::npos) return message;
  const std::size_t text = message.find_first_not_of(' ', place + 2);
  return text == std::string::npos ? std::string() : message.substr(text);
}

TEST_F(StateMachineTest, CreateRequestOnceAndOnlyWithWhatItNeeds) {
  // The empty second argument is refused before the state changes, so the same context can still
  // make its request below.
  EXPECT_EQ(context_->createRequest(1, ""), nullptr);
  EXPECT_TRUE(capture->contains("(1001.0.0) Can't create Request in state:0"));
  EXPECT_EQ(context_->state(), FacadeContextConnect::IDLE);

  std::shared_ptr<FacadeImpl> request = context_->createRequest(1, "device@example.com");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->retransmittable());
  EXPECT_EQ(request->stateName(), "CP_SP::AWAIT_co_CP_REQ_SP_RSP");
  EXPECT_TRUE(context_->isCurrentFacade(request));
  EXPECT_EQ(request->getPacket()->type(), PacketType::CP_REQ_SP);
  EXPECT_EQ(request->getPacket()->sequence(), 0);

  // The arguments are the good ones again; what refuses this call is the state, which the first
  // request moved on from IDLE.
  EXPECT_EQ(context_->createRequest(1, "device@example.com"), nullptr);
  // The one line of the context without the Nsi.
  std::vector<std::string> texts;
  for (const std::string& message : capture->messages()) texts.push_back(recordText(message));
  // The texts are compared whole and not with contains(), because a context prefix before "Illegal
  // event" would otherwise go unnoticed.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Illegal event in this state:1"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "(1001.0.0) Can't create Request in state:0"),
            texts.end());

  // A new context is needed here: context_ has already left IDLE and would refuse because of its
  // state, before the missing certificate could matter.
  FacadeContextCP_SP noCertificate(1002, 2);
  EXPECT_EQ(noCertificate.createRequest(1, "device@example.com"), nullptr);
  EXPECT_TRUE(capture->contains("No ClientPeer certificate found in context"));
}

// One context gets two unusable answers and then a good one, which proves that the ignored ones
// neither ended the handshake nor used up the outstanding request.
TEST_F(StateMachineTest, AnswersThatDoNotFitAreIgnored) {
  ASSERT_TRUE(context_->createRequest(1, "device@example.com"));
  // Another sequence number: ignored, the request stays out.
  EXPECT_EQ(context_->analyse(requireAnswer(1, false)), nullptr);
  EXPECT_TRUE(capture->contains(" sequence number:1, expected:0"));
  EXPECT_EQ(context_->state(), FacadeContextConnect::AWAIT_co_CP_REQ_SP_RSP);
  // The challenge must travel in clear.
  EXPECT_EQ(context_->analyse(requireAnswer(0, true)), nullptr);
  EXPECT_TRUE(capture->contains("Server Challenge Missing"));
  EXPECT_EQ(context_->state(), FacadeContextConnect::AWAIT_co_CP_REQ_SP_RSP);

  // The same answer as the first one, but with the sequence number 0 of the request and the
  // challenge in clear.
  std::shared_ptr<FacadeImpl> answer = context_->analyse(requireAnswer(0, false));
  ASSERT_TRUE(answer);
  EXPECT_EQ(context_->nsi(), (Nsi{1001, 7, 5}));
  EXPECT_TRUE(context_->peer() == Endpoint(kStation));
  // No encryption code offered: the data code stays.
  EXPECT_EQ(context_->crypto()->dataCode(), CryptoContext::CRYPT_W_BF_HMAC_SHA1);

  // The connect automaton refused the certificate's id.
  context_->setErrorCause(5);
  // With an error cause set, the next sender is not built: the context goes to its error state and
  // the cause 5 comes out as notify code 0x8006.
  EXPECT_EQ(context_->factorySender(answer), nullptr);
  EXPECT_EQ(context_->state(), FacadeContextConnect::ERROR_CP_SP);
  EXPECT_EQ(context_->notifyCode(), 0x8006u);
  // This kind of answer was accepted a moment ago. In the error state it is refused because of the
  // state alone, so the error is not left by a good packet.
  EXPECT_EQ(context_->analyse(requireAnswer(0, false)), nullptr);
  EXPECT_TRUE(capture->contains(" can't receive packets in state CP_SP::ERROR"));
}

// Here the answer itself is well formed but the context is still IDLE. Unlike a wrong sequence
// number, which is ignored while a request is out, this moves the context to the error state.
TEST_F(StateMachineTest, AnswerWithoutARequestEndsTheHandshake) {
  EXPECT_EQ(context_->analyse(requireAnswer(0, false)), nullptr);
  EXPECT_TRUE(capture->contains(" state inconsistency in context:CP_SP::IDLE"));
  EXPECT_EQ(context_->state(), FacadeContextConnect::ERROR_CP_SP);
  EXPECT_EQ(context_->factorySender(nullptr), nullptr);
}

}  // namespace
}  // namespace tarvo
