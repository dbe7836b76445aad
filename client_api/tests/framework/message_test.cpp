/*
 * Checks the parts that messaging is built from: how an AutomataId prints, hashes and compares,
 * how a message reaches a typed or generic handler, and how an automaton keeps its hash, counters
 * and idle time. Delivery goes through a small helper that lets the message pick a handler first
 * and falls back to handleMessage. Tests that create automata have a configuration in place
 * beforehand, from the fixture or from a local TestConfiguration. The last test gives a UDP
 * message an endpoint and reads its bytes through the serialisable base class.
 */
#include "framework/message.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "framework/automata.h"
#include "framework/udpmessage.h"
#include "framework_test_util.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"

namespace tarvo::test {
namespace {

// The 42 shows that printing an id leaves the stream in decimal. If the hex setting used for a
// kind such as 0xc8 leaked out, the number would appear as 2a.
std::string printed(const AutomataId& id) {
  std::ostringstream out;
  out << id << " " << 42;
  return out.str();
}

struct IdCase {
  AutomataId id;
  const char* printed;  // followed by " 42" written after it on the same stream
  const char* text;
};

TEST(AutomataIdTest, PrintsKindAsCharacterOrHex) {
  // Printable kinds, the space included, appear as a character and others in hex, while the two
  // numbers stay decimal. 4294967295 is the largest unsigned 32-bit value and would print as -1 if
  // it were treated as signed.
  const IdCase cases[] = {
      {AutomataId('C', 0, 0), "AutomataId(C:0:0) 42", "C:0:0"},
      {AutomataId(200, 5, 0), "AutomataId(0xc8:5:0) 42", "0xc8:5:0"},
      {AutomataId('n', 4294967295U, 7), "AutomataId(n:4294967295:7) 42", "n:4294967295:7"},
      {AutomataId(0x7f, 1, 2), "AutomataId(0x7f:1:2) 42", "0x7f:1:2"},  // DEL is not printable
      {AutomataId(0, 0, 0), "AutomataId(0x0:0:0) 42", "0x0:0:0"},
      {AutomataId(' ', 1, 0), "AutomataId( :1:0) 42", " :1:0"},
  };
  for (const IdCase& c : cases) {
    EXPECT_EQ(printed(c.id), c.printed);
    EXPECT_EQ(c.id.toString(), c.text);
  }
}

TEST(AutomataIdTest, HashIsMurmurBlockMixing) {
  // The fixed values pin down the mixing and the way the fields are fed into it, so a change to
  // either shows up here even if the new hash is just as good.
  EXPECT_EQ(ihash::hash32(AutomataId('C', 0, 0)), 0xcb0c4a92U);
  EXPECT_EQ(ihash::hash32(AutomataId()), 0x136a954aU);
  EXPECT_NE(ihash::hash32(AutomataId()), 0U);
  EXPECT_EQ(ihash::hash32(AutomataId('c', 7, 0)), 0x9b860cbcU);
  // The word order matters.
  EXPECT_NE(ihash::hash32(AutomataId(1, 2, 3)), ihash::hash32(AutomataId(3, 2, 1)));
}

TEST(AutomataIdTest, EqualityAndPermanence) {
  EXPECT_TRUE(iequal_to()(AutomataId('c', 1, 2), AutomataId('c', 1, 2)));
  EXPECT_FALSE(iequal_to()(AutomataId('c', 1, 2), AutomataId('n', 1, 2)));
  EXPECT_FALSE(iequal_to()(AutomataId('c', 1, 2), AutomataId('c', 1, 3)));
  // A kind of 'C' is not enough: both numbers must be 0 too, as the next two lines show by setting
  // one of them to 1.
  EXPECT_TRUE(AutomataId('C', 0, 0).isPermanent());
  EXPECT_FALSE(AutomataId('C', 1, 0).isPermanent());
  EXPECT_FALSE(AutomataId('C', 0, 1).isPermanent());
}

// The message half of the double dispatch: the virtual dispatchTo knows the message's class and
// calls the handler meant for it on the automaton.
class SpecialMessage : public Message {
 public:
  using Message::Message;
  bool dispatchTo(const std::shared_ptr<Message>& self,
                  const std::shared_ptr<Automata>& automata) override {
    // The handler's answer is passed on, so a handler that returns false still leads to the
    // generic one. `self` goes along as a shared_ptr so that the handler can keep the message
    // alive, which a plain `this` would not allow.
    return automata->handleGarbageCollect(self);
  }
};

// Records through which handler a message arrived. The typed handler returns true, which tells the
// caller that the message is dealt with and must not go to handleMessage as well.
class TypedAutomata : public Automata {
 public:
  using Automata::Automata;
  bool handleGarbageCollect(const std::shared_ptr<Message>& message) override {
    typed = message;
    return true;
  }
  void handleMessage(const std::shared_ptr<Message>& message) override { generic = message; }
  std::uint32_t computeHash() const override {
    // The counter is mutable because computeHash is const; it lets a test see how often the hash
    // is worked out.
    ++computed;
    return 77;
  }
  std::shared_ptr<Message> typed;
  std::shared_ptr<Message> generic;
  mutable int computed = 0;
};

// The worker's dispatch contract: the typed handler first, the generic one when it declines.
void deliver(const std::shared_ptr<Message>& m, const std::shared_ptr<Automata>& a) {
  if (!m->dispatchTo(m, a)) a->handleMessage(m);
}

class AutomataTest : public FrameworkTest {};

TEST_F(AutomataTest, DoubleDispatchPicksTypedHandlerOrGeneric) {
  auto automata = std::make_shared<TypedAutomata>(nullptr, AutomataId('x', 1, 0));
  auto special = std::make_shared<SpecialMessage>(AutomataId('x', 1, 0), AutomataId());
  auto plain = std::make_shared<NumberedMessage>(AutomataId('x', 1, 0), 1);
  deliver(special, automata);
  // NumberedMessage does not override dispatchTo, so the base version declines and the message
  // ends up in handleMessage.
  deliver(plain, automata);
  EXPECT_EQ(automata->typed, special);
  EXPECT_EQ(automata->generic, plain);
}

TEST_F(AutomataTest, BaseHandlerLogsOneErrorLine) {
  LogCapture capture;
  capture.clear();  // what was queued before the capture came
  auto automata = std::make_shared<Automata>(nullptr, AutomataId('x', 1, 0));
  auto message = std::make_shared<NumberedMessage>(AutomataId('x', 1, 0), 1);
  deliver(message, automata);
  const auto lines = capture.messages();
  // This must stop the test on failure, because the lines below read element 0 of the captured
  // lists.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(messageText(lines[0]),
            "Automata can't understand message: tarvo::test::NumberedMessage");
  EXPECT_EQ(capture.levels()[0], LogLevel::error);
}

TEST_F(AutomataTest, ToStringNamesDynamicClasses) {
  TypedAutomata automata(nullptr, AutomataId('C', 0, 0));
  // The class name comes from the dynamic type, so it includes the unnamed namespace in which the
  // class is declared.
  EXPECT_EQ(automata.toString(),
            "tarvo::test::(anonymous namespace)::TypedAutomata INTERNAL AutomataId(C:0:0)");
  std::ostringstream out;
  out << automata;
  EXPECT_EQ(out.str(), automata.toString());

  // The last argument is the fallback id, which the text shows as zinkAId_; the number in between
  // does not appear.
  NumberedMessage message(AutomataId('c', 3, 0), 1, AutomataId('C', 0, 0));
  EXPECT_EQ(message.toString(),
            "tarvo::test::NumberedMessage automataId_=AutomataId(c:3:0) "
            "zinkAId_=AutomataId(C:0:0)");
}

TEST_F(AutomataTest, DumpWritesTraceLine) {
  LogCapture capture;
  // The dump line is written at trace level, so the fixture's "*.info" mask has to be widened for
  // this category first.
  logEnable("AUTOMATA.trace", __FILE__, __LINE__);
  TypedAutomata automata(nullptr, AutomataId('c', 9, 0));
  automata.dump(std::make_shared<NumberedMessage>(AutomataId('c', 9, 0), 1));
  EXPECT_EQ(capture.count("Automatatype:tarvo::test::(anonymous namespace)::TypedAutomata "
                          "aid:AutomataId(c:9:0) got "
                          "event of messagetype:tarvo::test::NumberedMessage"),
            1);
}

TEST_F(AutomataTest, HashIsComputedOnceAndCached) {
  TypedAutomata automata(nullptr, AutomataId('x', 1, 0));
  // Construction must not compute the hash: a virtual call from the base constructor would not
  // reach the override. The first hash() call does the work, and the second returns the stored 77.
  EXPECT_EQ(automata.computed, 0);
  EXPECT_EQ(automata.hash(), 77U);
  EXPECT_EQ(automata.hash(), 77U);
  EXPECT_EQ(automata.computed, 1);
}

TEST_F(AutomataTest, DefaultHashDiffersBetweenLiveAutomata) {
  Automata a(nullptr, AutomataId('x', 1, 0));
  Automata b(nullptr, AutomataId('x', 1, 0));
  // Both automata have the same id, so the default hash cannot rest on the id alone. They are
  // alive at the same time here, and no more than that is promised.
  EXPECT_NE(a.hash(), b.hash());
  EXPECT_EQ(a.hash(), a.hash());
}

TEST_F(AutomataTest, CountersStartAtZeroAndIncrement) {
  Automata a(nullptr, AutomataId('x', 1, 0));
  EXPECT_EQ(a.handledMessages().value(), 0U);
  EXPECT_EQ(a.blockedMessages().value(), 0U);
  // increment returns the new value, not the old one. The two counters are separate: after two
  // handled messages the blocked count is still 0.
  EXPECT_EQ(a.handledMessages().increment(), 1U);
  EXPECT_EQ(a.handledMessages().increment(), 2U);
  EXPECT_EQ(a.blockedMessages().value(), 0U);
}

// The largest gap tested is 30 days, or 2592000000 ms. That is above 2147483647, so narrowing the
// elapsed time to a signed 32-bit number would make it negative and the automaton would look
// active.
TEST(AutomataIdleTest, TimesOutOnlyPastTheLimit) {
  TestConfiguration configuration({"maxAutomataIdleTime=5000"});
  Automata a(nullptr, AutomataId('x', 1, 0));
  // The times below are all built around 5000 ms, so the test stops here if the configured limit
  // did not arrive.
  ASSERT_EQ(a.idleLimitMs(), 5000);
  a.touch();
  // Later times are offsets from the recorded activity and not from the clock, so a slow machine
  // cannot change the result.
  const auto last = a.lastActivity();
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  EXPECT_FALSE(a.isTimedOut(last));
  EXPECT_FALSE(a.isTimedOut(last + milliseconds(5000)));
  // 5000.999 ms is 5000 whole milliseconds: not yet.
  EXPECT_FALSE(a.isTimedOut(last + milliseconds(5000) + microseconds(999)));
  // Elapsed time is cut to whole milliseconds and must be greater than the limit, which makes 5001
  // ms the first value that counts.
  EXPECT_TRUE(a.isTimedOut(last + milliseconds(5001)));
  // A clock reading before the last activity is no time-out.
  EXPECT_FALSE(a.isTimedOut(last - milliseconds(100000)));
  // Far beyond the 32-bit range of milliseconds still counts as idle.
  EXPECT_TRUE(a.isTimedOut(last + std::chrono::hours(24 * 30)));
}

TEST(AutomataIdleTest, TouchMovesLastActivity) {
  TestConfiguration configuration({"maxAutomataIdleTime=10"});
  Automata a(nullptr, AutomataId('x', 1, 0));
  const auto before = a.lastActivity();
  // The pause makes sure that the clock has moved on, since the comparison below is strict.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  a.touch();
  EXPECT_GT(a.lastActivity(), before);
  EXPECT_FALSE(a.isTimedOut(a.lastActivity() + std::chrono::milliseconds(10)));
}

class TestUdpMessage : public UDPMessage {
 public:
  using UDPMessage::UDPMessage;
  // Must agree with the three bytes allocated in bytes(), because a reader learns the length only
  // from here.
  int size() override { return 3; }
  std::shared_ptr<std::uint8_t[]> bytes() override {
    std::shared_ptr<std::uint8_t[]> b(new std::uint8_t[3]{1, 2, 3});
    return b;
  }
};

TEST(UdpMessageTest, EndpointStartsEmptyAndKeepsUdpAddress) {
  TestUdpMessage message(AutomataId('d', 1, 0), AutomataId());
  // Without setEndpoint the message answers with a default address, so it can be read before one
  // is known.
  EXPECT_EQ(message.endpoint().udpEndpoint(), endpoint::UdpAddress());
  const endpoint::UdpAddress address(boost::asio::ip::make_address("::1"), 5566);
  message.setEndpoint(Endpoint(address));
  EXPECT_EQ(message.endpoint().udpEndpoint(), address);
  ASSERT_NE(message.endpoint().body(), nullptr);
  // Comparing addresses does not show what kind of endpoint is stored; the cast proves that the
  // body is a UDP one.
  EXPECT_NE(dynamic_cast<const endpoint::Udp*>(message.endpoint().body()), nullptr);
  // The calls go through the base class to show that a sender needs to know nothing about UDP to
  // get size and bytes.
  SerializableMessage& serializable = message;
  EXPECT_EQ(serializable.size(), 3);
  EXPECT_EQ(serializable.bytes()[2], 3);
}

}  // namespace
}  // namespace tarvo::test
