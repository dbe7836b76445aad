// The demo's interface documents against both of their sides: every body the program builds
// binds to its request, and every answer of the simulated logger binds to its response.
#include <gtest/gtest.h>
#include <json/json.h>

#include <QFile>
#include <memory>

#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/query_model.h"
#include "core/tarvo.h"
#include "device/logger_model.h"

namespace brannic {
namespace {

using tarvo::testing::LoggerModel;

// Returns null when the document cannot be opened; the caller's ASSERT_TRUE then ends the whole
// test, so a second document is not tried after a first one that failed.
std::shared_ptr<const tarvo::QueryModelMap> loadDocument(const char* name) {
  QFile file(QStringLiteral(BRANNIC_SAMPLE_DIR "/tarvo_config/") + name);
  if (!file.open(QIODevice::ReadOnly)) return nullptr;
  // As the program hands it over: the lines joined without their breaks.
  const QByteArray text = file.readAll().replace("\r\n", "");
  tarvo::QueryModelFactory factory(text.toStdString(), nullptr);
  std::int32_t error = 0;
  return factory.load(error);
}

// A parse failure is only an EXPECT here: it marks the test as failed but still hands back root,
// so the caller runs on with whatever was read.
Json::Value parse(const QString& text) {
  Json::Value root;
  std::istringstream in(text.toStdString());
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr));
  return root;
}

struct Request {
  const char* name;
  QString body;
};

// The bodies come from the program's own builders and not from handwritten JSON, so a builder and
// a document that drift apart show up as a failed binding. A new request needs an entry here under
// the name the document gives it.
std::vector<Request> programRequests() {
  // An instance is needed just for pingBody and V2prepareFlashWriteNostream; the other builders
  // are called on the class.
  TUTarvo tarvo{TarvoFunctions{}};
  return {{"ping.json", tarvo.pingBody()},
          {"setpointReadValue.json", TUTarvo::ValueToJson("10", "4", "0")},
          {"datapointReadValue.json", TUTarvo::ValueToJson("120", "3", "0")},
          {"setpointWriteValue.json", TUTarvo::FormatSaveSetpoint(0, 10, 230)},
          {"flashRead.json", TUTarvo::FormatRWData(0, 512)},
          {"eepReadRaw.json", TUTarvo::FormatRWData(16, 64)},
          {"flashWrite.json", TUTarvo::FormatRWData(0, 1300)},
          {"prepareUpdate.json", TUTarvo::prepareUpdateData(1, 1300, 12345)},
          {"admincmd.json", TUTarvo::GetCMD(4)},
          {"FlashWriteNostream.json", TUTarvo::prepareFlashWriteNostream(1, 0, "ab")},
          {"FlashWriteNostreamV2.json", tarvo.V2prepareFlashWriteNostream(1, 0, 7, "ab")},
          {"SystemIdentify.json", TUTarvo::prepareSystemIdentify(1)}};
}

TEST(DemoDocuments, EveryRequestBindsAndEveryAnswerFits) {
  for (const char* document : {"standalone.xml", "gateway.xml"}) {
    SCOPED_TRACE(document);
    const auto models = loadDocument(document);
    ASSERT_TRUE(models);
    // Compares counts, not names: the document must hold as many requests as the simulated logger
    // knows. That the names agree is checked by the find for each program request below.
    EXPECT_EQ(models->size(), LoggerModel::requestNames().size());
    LoggerModel::Identity identity;
    // The identity has to follow the document, because the answers are bound to that document's
    // responses further down.
    identity.gateway = std::string(document) == "gateway.xml";
    LoggerModel logger(identity);
    for (const Request& r : programRequests()) {
      SCOPED_TRACE(r.name);
      const auto it = models->find(r.name);
      ASSERT_NE(it, models->end());
      tarvo::QueryInstance query(it->second);
      std::int32_t error = 0;
      std::string message;
      const Json::Value body = parse(r.body);
      // The document binds the whole body, while the logger below takes just its "request" member.
      // A body that does not bind ends the test, since its answer would say nothing.
      ASSERT_TRUE(query.fromJSON(body, error, message)) << message;
      const LoggerModel::Reply reply = logger.answer(r.name, body["request"]);
      // Not fatal, so one answer that does not fit leaves the remaining requests to be tried.
      EXPECT_TRUE(query.response().fromJSON(reply.values, error, message)) << message;
    }
  }
}

TEST(DemoLogger, ReadsGiveTheAskedCountAndWritesReadBack) {
  LoggerModel logger;
  ASSERT_TRUE(
      logger.loadDefaults("[TarvoDevice]\r\nQ0=0;4;1;1\r\n[SetpointDefaults]\r\n0;10=215\r\n"));
  // A fixed clock makes the seconds counter predictable: it must read exactly 150 further down.
  logger.setClock([] { return 150.0; });
  // Length 2 from address 10 covers addresses 10 and 11. The same request is used before and after
  // the write, so the second read can show the change at address 11.
  const Json::Value read = parse(TUTarvo::ValueToJson("10", "2", "0"))["request"];
  auto values = logger.answer("setpointReadValue.json", read).values["data"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["value"].asInt(), 215);
  logger.answer("setpointWriteValue.json",
                parse(TUTarvo::FormatSaveSetpoint(0, 11, -1))["request"]);
  values = logger.answer("setpointReadValue.json", read).values["data"];
  // The written -1 comes back as an unsigned 16-bit value: 65536 - 1 = 65535.
  EXPECT_EQ(values[1]["value"].asInt(), 65535);
  const auto datapoints = logger
                              .answer("datapointReadValue.json",
                                      parse(TUTarvo::ValueToJson("120", "6", "0"))["request"])
                              .values["data"];
  // Fatal because the checks below index into the array. Index i stands for address 120 + i, so
  // index 3 is address 123.
  ASSERT_EQ(datapoints.size(), 6u);
  EXPECT_EQ(datapoints[3]["value"].asInt(), 150);  // the seconds counter
  for (int i = 0; i < 3; ++i) {
    const int t = datapoints[i]["value"].asInt();
    EXPECT_GE(t, 165);
    EXPECT_LE(t, 265);
  }
  EXPECT_NE(logger.datapoint(0, 124, 0), logger.datapoint(0, 124, 2));  // the status bits move
  // Two setpoint reads, one write and one datapoint read make four; the direct datapoint() calls
  // above are not recorded as requests.
  EXPECT_EQ(logger.requests().size(), 4u);
  EXPECT_EQ(logger.requests()[0].name, "setpointReadValue.json");
}

TEST(DemoLogger, PingAndKnobs) {
  LoggerModel::Identity identity;
  identity.pingNumber = 42;
  LoggerModel logger(identity);
  const Json::Value ping = parse(R"({"ping":"42"})");
  EXPECT_EQ(logger.answer("ping.json", ping).values["Pong"].asUInt(), 42u);
  // A ping with a number other than the logger's own is still answered, but with Pong 0 in place
  // of 42.
  EXPECT_EQ(logger.answer("ping.json", parse(R"({"ping":"41"})")).values["Pong"].asUInt(), 0u);
  EXPECT_FALSE(logger.answer("ping.json", ping).values.isMember("SlaveDevicenumber"));
  const std::pair<LoggerModel::Fault, LoggerModel::Reply::Kind> knobs[] = {
      {LoggerModel::Fault::shortReply, LoggerModel::Reply::Kind::shortReply},
      {LoggerModel::Fault::error, LoggerModel::Reply::Kind::error},
      {LoggerModel::Fault::silence, LoggerModel::Reply::Kind::silence}};
  // The same valid ping is sent under each fault, so a different kind of reply can come only from
  // the knob.
  for (const auto& [fault, kind] : knobs) {
    logger.setFault(fault);
    EXPECT_EQ(logger.answer("ping.json", ping).kind, kind);
  }
  // The fault is cleared first, so that the error reply below is due to object 9 and not to a knob
  // left on.
  logger.setFault(LoggerModel::Fault::none);
  EXPECT_EQ(
      logger.answer("datapointReadValue.json", parse(R"({"address":1,"length":1,"obj":9})")).kind,
      LoggerModel::Reply::Kind::error);  // the broken object
  logger.setFault(LoggerModel::Fault::delay, std::chrono::milliseconds(300));
  // The delay is checked as a field of the reply, next to the answer's other data.
  EXPECT_EQ(logger.answer("ping.json", ping).delay, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace brannic
