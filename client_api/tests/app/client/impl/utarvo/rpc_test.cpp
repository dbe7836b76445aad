// The RPC invoker over the session's real connection cache and a connection factory whose
// connections run scripted framings, and the RPC manager's choice of interface and request.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/session/tarvo_session.h"
#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/query_test_support.h"
#include "app/client/impl/utarvo/rpc_invoker.h"
#include "app/client/impl/utarvo/rpc_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/error_catalogue.h"
#include "support/config_fixture.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/scripted_framing.h"

namespace tarvo::test {
namespace {

// The default device answers with the single byte 1, which decodes for ping.json (one uint8) and
// for blob.json (no response values, extra bytes are ignored) but not for read.json, whose
// response takes 2 + 1 = 3 bytes.
const char* const kDocument = R"(<?xml version="1.0"?>
<utarvo_queries>
  <query id="1" name="ping.json"><request/>
    <response><parameter name="alive" type="uint8"/></response></query>
  <query id="2" name="read.json"><request><parameter name="address" type="uint16"/></request>
    <response><parameter name="value" type="uint16"/><parameter name="status" type="uint8"/>
    </response></query>
  <query id="3" name="blob.json"><request><parameter name="data" type="raw"/></request>
    <response/></query>
</utarvo_queries>)";

// What the device does with one exchange: the request's bytes in, the reply's bytes and the
// framing's result out.
struct Reply {
  FramingResult result = FramingResult::OK;
  // For APP_EXCEPTION these hold the device's code as four bytes, most significant first.
  Bytes bytes;
};
using Device = std::function<Reply(const Bytes& request)>;

// Connections over scripted framings that all hand their exchanges to one device; counts the
// connects.
class ScriptedFactory : public ConnectionFactory {
 public:
  // Each successful call builds a new connection around a new framing, so the connect count tells
  // whether the session's cache was used. The attempt is counted and the host noted before
  // failWith is looked at, so refused attempts count as well.
  bool createConnection(std::shared_ptr<AbstractConnection>& connection, const std::string& host,
                        std::int32_t& error) override {
    ++connects;
    {
      // Invocations on several threads connect at the same time.
      const std::lock_guard<std::mutex> guard(hostsLock);
      hosts.push_back(host);
    }
    if (failWith != OK) {
      error = failWith;
      return false;
    }
    auto framing = std::make_shared<ScriptedFraming>();
    // Pointers to the members, not copies: a test can swap the device after the connection is
    // cached and the next exchange already uses the new one. In return the factory has to outlive
    // its connections.
    std::function<Reply(const Bytes&)>* device = &this->device;
    std::atomic<int>* exchanges = &this->exchanges;
    framing->setExchange([device, exchanges](Buffer& buf) {
      ++*exchanges;
      // One buffer carries both directions. Up to its position it holds the request, which is
      // copied out first because the reply is written over it from the start.
      const Reply reply = (*device)(Bytes(buf.begin(), buf.position()));
      const std::size_t n = std::min(reply.bytes.size(), buf.size());
      std::copy(reply.bytes.begin(), reply.bytes.begin() + static_cast<std::ptrdiff_t>(n),
                buf.begin());
      buf.goTo(buf.begin() + n);
      return reply.result;
    });
    connection = std::make_shared<FramingConnectionAdapter>(framing, microDevice);
    error = OK;
    return true;
  }
  bool abortAll() override { return true; }

  Device device = [](const Bytes&) { return Reply{FramingResult::OK, {1}}; };
  std::atomic<int> connects{0};
  std::atomic<int> exchanges{0};
  std::mutex hostsLock;
  std::vector<std::string> hosts;
  std::int32_t failWith = OK;
  bool microDevice = true;
};

class RpcTest : public FreshLogTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<TestConfiguration>(std::initializer_list<std::string>{
        "timeoutRemoteMicroComplete=300", "timeoutRemoteMicroXmit=100"});
    ASSERT_TRUE(configuration_->readOk());
    resetLog({"*.trace"});
    session_ = TarvoSession::create();
    factory_ = std::make_shared<ScriptedFactory>();
    std::shared_ptr<ScriptedFactory> factory = factory_;
    // The maker captures a shared pointer of its own, so the factory lives as long as the session
    // holds the maker, and each call returns the same factory the test controls.
    session_->setConnectionFactoryMaker([factory](std::shared_ptr<SessionInterface>) {
      return std::shared_ptr<ConnectionFactory>(factory);
    });
    models_ = loadDocument(kDocument);
  }
  // The session closes first, while the factory its cached connections point into still exists.
  void TearDown() override {
    session_->close();
    FreshLogTest::TearDown();
  }

  // The model is chosen by name here and the URL is not compared with it, so a test can pair a
  // good model with a URL that does not split.
  RpcInvoker invoker(const std::string& name, const std::string& url) {
    return RpcInvoker(session_, modelOf(models_, name), url);
  }

  std::unique_ptr<TestConfiguration> configuration_;
  std::shared_ptr<TarvoSession> session_;
  std::shared_ptr<ScriptedFactory> factory_;
  std::shared_ptr<const QueryModelMap> models_;
};

// ---- invoker

TEST_F(RpcTest, RequestGoesOutInTheDevicesEncodingAndTheReplyComesBackDecoded) {
  // Address 4660 is 0x1234, sent behind the four-byte id 2: six bytes. The reply beef 05 is 0xBEEF
  // = 48879 for value and 5 for status: three bytes. Both sums return in the trace line.
  Bytes seen;
  factory_->device = [&](const Bytes& request) {
    seen = request;
    return Reply{FramingResult::OK, hex("beef 05")};
  };
  RpcInvoker rpc =
      invoker("read.json", "tarvo://dev1/read.json?json={\"request\":{\"address\":4660}}");
  const std::shared_ptr<QueryInstance> instance = rpc.execute();
  ASSERT_TRUE(instance) << rpc.error() << " " << rpc.message();
  EXPECT_EQ(toHex(seen),
            "00000002"
            "1234");
  // The JSON lists status before value although the device sends value first: jsoncpp keeps an
  // object's members sorted by name.
  EXPECT_EQ(instance->toJSONString(),
            "{\n\t\"request\" : \n\t{\n\t\t\"address\" : 4660\n\t},\n\t\"response\" : \n\t{\n"
            "\t\t\"status\" : 5,\n\t\t\"value\" : 48879\n\t}\n}");
  EXPECT_EQ(factory_->hosts, std::vector<std::string>{"dev1"});
  EXPECT_TRUE(logged(LogLevel::trace, "Successfully sent 6 and received 3 bytes"));
  // The connection stays cached for the next request.
  EXPECT_TRUE(session_->getUTarvoConnectionManager()->getConnection("dev1"));
  // The second request uses plain pairs instead of JSON and reaches the same device; one connect
  // for two requests proves that the cached connection was used.
  ASSERT_TRUE(invoker("read.json", "tarvo://dev1/read.json?address=1").execute());
  EXPECT_EQ(toHex(seen),
            "00000002"
            "0001");
  EXPECT_EQ(factory_->connects.load(), 1);
}

// Parsing, URL splitting and encoding all come before a connection is made. Zero connects after
// the loop shows it: a request that cannot be sent must not cost a connect.
TEST_F(RpcTest, FailuresBeforeTheExchangeSendNothing) {
  struct Case {
    const char* name;
    const char* query;
    const char* url;
    std::int32_t error;
    const char* message;  // nullptr: not checked
    const char* line;
  };
  const std::string big(1495, 'x');  // 4 + 2 + 1495 = 1501 bytes
  const std::string fits(1494, 'x');
  // Kept in a variable because the table stores its c_str(), which would dangle if taken from a
  // temporary.
  const std::string bigUrl = "tarvo://dev/blob.json?data=" + big;
  const Case cases[] = {
      {"no query part for a request with parameters", "read.json", "tarvo://dev/read.json",
       QUERY_MODEL_MISSING_PARAMETER, nullptr, ""},
      {"URL that does not split", "ping.json", "no url at all", INVALID_URL, "no url at all", ""},
      {"request over 1500 bytes", "blob.json", bigUrl.c_str(), INTERNAL_ERROR, "",
       "executeRequest (encoding) failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    RpcInvoker rpc = invoker(c.query, c.url);
    EXPECT_FALSE(rpc.execute());
    EXPECT_EQ(rpc.error(), c.error) << errorCodeName(rpc.error());
    if (c.message != nullptr) {
      EXPECT_EQ(rpc.message(), c.message);
    }
    if (*c.line != 0) {
      EXPECT_TRUE(logged(LogLevel::error, c.line));
    }
  }
  EXPECT_EQ(factory_->connects.load(), 0);
  EXPECT_EQ(factory_->exchanges.load(), 0);
  // One byte less fits.
  EXPECT_TRUE(invoker("blob.json", "tarvo://dev/blob.json?data=" + fits).execute());
}

// An application exception is an answer: the exchange worked, so the connection stays in the
// cache. The four bytes are read as a number and matched to a name, 7 giving NP_E_INV_QUERY_ID; a
// code without a known name, such as 12, still arrives in deviceError() but with the text UNKNOWN.
TEST_F(RpcTest, ApplicationExceptionKeepsTheConnectionAndNamesTheDevicesCode) {
  struct Case {
    Bytes code;
    std::int32_t error;
    std::int32_t deviceError;
    const char* message;
  };
  const Case cases[] = {
      {hex("00000007"), UTARVO_APPLICATION_EXCEPTION, 7, "NP_E_INV_QUERY_ID"},
      {hex("0000000c"), UTARVO_APPLICATION_EXCEPTION, 12, "UNKNOWN"},
      {hex("00000003"), UTARVO_APPLICATION_EXCEPTION, 3, "NP_E_NOT_READY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toHex(c.code));
    factory_->device = [&](const Bytes&) { return Reply{FramingResult::APP_EXCEPTION, c.code}; };
    RpcInvoker rpc = invoker("ping.json", "tarvo://dev/ping.json?json={\"request\":{}}");
    EXPECT_FALSE(rpc.execute());
    EXPECT_EQ(rpc.error(), c.error) << errorCodeName(rpc.error());
    EXPECT_EQ(rpc.deviceError(), c.deviceError);
    EXPECT_EQ(rpc.message(), c.message);
  }
  EXPECT_TRUE(logged(LogLevel::warn,
                     "Communication with device ok, but device application threw exception 7"));
  // Three refusals, one connect; the next request still goes over it.
  factory_->device = [](const Bytes&) { return Reply{FramingResult::OK, {1}}; };
  EXPECT_TRUE(invoker("ping.json", "tarvo://dev/ping.json?json={\"request\":{}}").execute());
  EXPECT_EQ(factory_->connects.load(), 1);
}

// Each row first succeeds, which puts a connection into the cache, then fails over that same
// connection and finds it gone from the cache. So each row costs exactly one connect, tracked in
// the local counter: 1, 2, 3, and the request after the loop makes 4.
TEST_F(RpcTest, FailedExchangeDropsTheCachedConnection) {
  struct Case {
    const char* name;
    Reply reply;
    std::int32_t error;
  };
  // An exception code needs four bytes. With three there is no code to report, so the row ends as
  // a transmission problem and loses its connection, unlike the full codes in the test above.
  const Case cases[] = {
      {"time-out", {FramingResult::NONE_AVAIL, {}}, DATA_TRANSMISSION_PROBLEM},
      {"receive failure", {FramingResult::RECV_FAIL, {}}, QUERY_RESPONSE_RECV_FAILURE},
      {"exception of three bytes",
       {FramingResult::APP_EXCEPTION, hex("000007")},
       DATA_TRANSMISSION_PROBLEM},
  };
  int connects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factory_->device = [](const Bytes&) { return Reply{FramingResult::OK, {1}}; };
    ASSERT_TRUE(invoker("ping.json", "tarvo://dev/ping.json?json={\"request\":{}}").execute());
    factory_->device = [&](const Bytes&) { return c.reply; };
    RpcInvoker rpc = invoker("ping.json", "tarvo://dev/ping.json?json={\"request\":{}}");
    EXPECT_FALSE(rpc.execute());
    EXPECT_EQ(rpc.error(), c.error) << errorCodeName(rpc.error());
    EXPECT_FALSE(session_->getUTarvoConnectionManager()->getConnection("dev"));
    EXPECT_EQ(factory_->connects.load(), ++connects);
  }
  EXPECT_TRUE(loggedAnywhere("Communication with device failed, removing connection from cache"));
  EXPECT_TRUE(logged(LogLevel::error, "Communication with host dev failed, ec=2000058"));
  // The next request connects again.
  factory_->device = [](const Bytes&) { return Reply{FramingResult::OK, {1}}; };
  EXPECT_TRUE(invoker("ping.json", "tarvo://dev/ping.json?json={\"request\":{}}").execute());
  EXPECT_EQ(factory_->connects.load(), connects + 1);
}

// The response takes two bytes for value and one for status, so two bytes or none fail to decode
// while five succeed. Failure or not, one connect serves all rows.
TEST_F(RpcTest, ReplyMustHoldTheWholeResponse) {
  struct Case {
    Bytes reply;
    bool ok;
  };
  const Case cases[] = {
      {hex("beef05"), true},
      {hex("beef05ffff"), true},  // extra bytes are ignored
      {hex("beef"), false},       // one byte short
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toHex(c.reply));
    factory_->device = [&](const Bytes&) { return Reply{FramingResult::OK, c.reply}; };
    RpcInvoker rpc = invoker("read.json", "tarvo://dev/read.json?address=1");
    EXPECT_EQ(static_cast<bool>(rpc.execute()), c.ok);
    if (!c.ok) {
      EXPECT_EQ(rpc.error(), QUERY_RESPONSE_DECODE_FAILURE);
    }
  }
  EXPECT_TRUE(logged(LogLevel::error, "executeRequest (decode) failed"));
  // A reply that does not decode is not the connection's fault.
  EXPECT_EQ(factory_->connects.load(), 1);
}

// Two ways to end without a connection: the factory refuses and its code is handed on with the
// host as text, or it connects to a peer that is not a micro device, which is an internal error
// and stays out of the cache.
TEST_F(RpcTest, ConnectFailuresReportTheFactorysCodeOrAFailure) {
  factory_->failWith = CONNECT_TIMEOUT;
  RpcInvoker refused = invoker("ping.json", "tarvo://dev7/ping.json?json={\"request\":{}}");
  EXPECT_FALSE(refused.execute());
  EXPECT_EQ(refused.error(), CONNECT_TIMEOUT);
  EXPECT_EQ(refused.message(), "dev7");
  EXPECT_TRUE(logged(LogLevel::error, "Communication with host dev7 failed, ec="));

  factory_->failWith = OK;
  factory_->microDevice = false;
  RpcInvoker notMicro = invoker("ping.json", "tarvo://dev7/ping.json?json={\"request\":{}}");
  EXPECT_FALSE(notMicro.execute());
  EXPECT_EQ(notMicro.error(), INTERNAL_ERROR);
  EXPECT_TRUE(logged(LogLevel::error, "Never here - all other peers are micro devices nowadays"));
  EXPECT_FALSE(session_->getUTarvoConnectionManager()->getConnection("dev7"));
}

TEST_F(RpcTest, ExceptionBelowIsCaughtAndLogged) {
  // The return type is spelled out because a body that just throws would deduce void, which does
  // not convert to Device.
  factory_->device = [](const Bytes&) -> Reply { throw std::runtime_error("device double broke"); };
  RpcInvoker rpc = invoker("ping.json", "tarvo://dev/ping.json?json={\"request\":{}}");
  EXPECT_FALSE(rpc.execute());
  EXPECT_NE(rpc.error(), OK);
  EXPECT_TRUE(logged(LogLevel::error, "Run-away exception in device request: device double broke"));
}

// ---- manager

const char* const kOtherDocument = R"(<?xml version="1.0"?>
<utarvo_queries>
  <query id="9" name="other.json"><request/><response/></query>
</utarvo_queries>)";

// kOtherDocument has no ping.json and kDocument no other.json, so the outcome alone tells which
// interface was used. A host with an interface of its own uses that one without falling back to
// the default, so ping.json fails on special; a host without one gets the default.
TEST_F(RpcTest, ManagerPicksTheHostsInterfaceAndTheRequestByName) {
  RpcManager manager(session_);
  std::string reply;
  std::int32_t code = OK;
  std::string text;
  // With neither a default nor a host interface set, the lookup fails before the request name
  // matters, and the text names the host.
  EXPECT_FALSE(manager.invoke("tarvo://dev/ping.json?json={\"request\":{}}", reply, code, text));
  EXPECT_EQ(code, RPC_INTERFACE_NOT_SET);
  EXPECT_EQ(text, "dev");

  std::string error;
  ASSERT_TRUE(manager.setDefaultInterface(kDocument, error)) << error;
  ASSERT_TRUE(manager.setInterface("special", kOtherDocument, error)) << error;
  struct Case {
    const char* url;
    bool ok;
    std::int32_t code;
    const char* text;
  };
  // The URL that ends in dev/ has an empty request name, which is looked up like the others and
  // not found, so its text is empty too. With a single slash after the colon the URL does not
  // split, and the text is the whole URL.
  const Case cases[] = {
      {"tarvo://dev/ping.json?json={\"request\":{}}", true, OK, ""},
      {"tarvo://dev/ping.json", true, OK, ""},
      // The query stays in the URL for the invoker, whose parser refuses this one.
      {"tarvo://dev/ping.json?json={}", false, QUERY_JSON_PARSE_ERROR,
       "Could not find the key 'request' in the json request"},
      {"tarvo://special/ping.json?json={\"request\":{}}", false, QUERY_MODEL_NO_SUCH_REQUEST,
       "ping.json"},
      {"tarvo://special/other.json?json={\"request\":{}}", true, OK, ""},
      {"tarvo://Special/ping.json?json={\"request\":{}}", true, OK,
       ""},  // hosts compare byte by byte
      {"tarvo://dev/other.json", false, QUERY_MODEL_NO_SUCH_REQUEST, "other.json"},
      {"tarvo://dev/", false, QUERY_MODEL_NO_SUCH_REQUEST, ""},
      {"tarvo:/dev/ping.json", false, INVALID_URL, "tarvo:/dev/ping.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    reply.clear();
    code = OK;
    text.clear();
    EXPECT_EQ(manager.invoke(c.url, reply, code, text), c.ok);
    if (c.ok) {
      EXPECT_NE(reply.find("\"request\""), std::string::npos) << reply;
      EXPECT_NE(reply.find("\"response\""), std::string::npos) << reply;
    } else {
      EXPECT_EQ(code, c.code) << errorCodeName(code);
      EXPECT_EQ(text, c.text);
    }
  }
  EXPECT_TRUE(logged(LogLevel::trace, "Invoking [ping.json] on dev"));
  // The host's interface does not touch the default, and the default can be replaced.
  EXPECT_EQ(manager.interfaceForHost("special")->count("ping.json"), 0u);
  ASSERT_TRUE(manager.setDefaultInterface(kOtherDocument, error));
  EXPECT_FALSE(manager.invoke("tarvo://dev/ping.json?json={\"request\":{}}", reply, code, text));
  EXPECT_EQ(code, QUERY_MODEL_NO_SUCH_REQUEST);
  EXPECT_TRUE(manager.invoke("tarvo://dev/other.json", reply, code, text));
}

TEST_F(RpcTest, ManagerReportsTheInvokersFailure) {
  RpcManager manager(session_);
  std::string error;
  ASSERT_TRUE(manager.setDefaultInterface(kDocument, error));
  factory_->device = [](const Bytes&) {
    return Reply{FramingResult::APP_EXCEPTION, hex("00000004")};
  };
  // A failed call must leave the reply as it was; code and text carry the device's answer 4.
  std::string reply = "untouched";
  std::int32_t code = OK;
  std::string text;
  EXPECT_FALSE(manager.invoke("tarvo://dev/ping.json?json={\"request\":{}}", reply, code, text));
  EXPECT_EQ(code, UTARVO_APPLICATION_EXCEPTION);
  EXPECT_EQ(text, "NP_E_NO_ACCESS");
  EXPECT_EQ(reply, "untouched");
}

TEST_F(RpcTest, RefusedDocumentKeepsThePreviousInterface) {
  RpcManager manager(session_);
  std::string error;
  ASSERT_TRUE(manager.setDefaultInterface(kDocument, error));
  ASSERT_TRUE(manager.setInterface("dev", kDocument, error));
  struct Case {
    const char* name;
    std::string document;
    std::string start;
  };
  const Case cases[] = {
      {"XML that does not parse", "<utarvo_queries><query></utarvo_queries>",
       "The following error(s) occurred: \n   "
       "Model parse error in document : "},
      {"well-formed but no query model", "<other/>", "Query Model Parse Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool perHost : {false, true}) {
      error.clear();
      EXPECT_FALSE(perHost ? manager.setInterface("dev", c.document, error)
                           : manager.setDefaultInterface(c.document, error));
      // A prefix test: rfind from position 0 can match at the start and nowhere else. The rest of
      // the text is left open.
      EXPECT_EQ(error.rfind(c.start, 0), 0u) << error;
    }
    EXPECT_EQ(manager.interfaceForHost("dev")->count("ping.json"), 1u);
    EXPECT_EQ(manager.interfaceForHost("any")->count("ping.json"), 1u);
  }
}

// Setters and invocations overlap on several threads; each invocation runs over a complete
// interface (one of the two documents), never a half-replaced one.
TEST_F(RpcTest, InvocationsAndSettersOverlap) {
  RpcManager manager(session_);
  std::string error;
  ASSERT_TRUE(manager.setDefaultInterface(kDocument, error));
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    std::string e;
    // The default and dev get opposite documents in each round: for i = 0 the default takes
    // kDocument and dev kOtherDocument, for i = 1 the reverse. The first setInterface also moves
    // dev from the default to an interface of its own while callers may be running.
    for (int i = 0; i < 50 && !stop; ++i) {
      manager.setDefaultInterface(i % 2 ? kOtherDocument : kDocument, e);
      manager.setInterface("dev", i % 2 ? kDocument : kOtherDocument, e);
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> odd{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string reply;
        std::int32_t code = OK;
        std::string text;
        // A missing ping.json is a correct answer while kOtherDocument is in force for dev.
        // Another failure would mean an interface caught half-way or trouble on the shared
        // connection, and is counted.
        if (!manager.invoke("tarvo://dev/ping.json?json={\"request\":{}}", reply, code, text) &&
            code != QUERY_MODEL_NO_SUCH_REQUEST) {
          ++odd;
        }
      }
    });
  }
  // The callers finish first, so the setter can overlap them for as long as its rounds last; stop
  // then cuts the rounds that are left. Each thread has to be joined, since destroying a joinable
  // std::thread ends the program.
  for (auto& caller : callers) caller.join();
  stop = true;
  setter.join();
  EXPECT_EQ(odd.load(), 0);
}

}  // namespace
}  // namespace tarvo::test
