// Device requests of the wrapper: the RPC URL, the request bodies and the reply readers.
#include <json/json.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/tarvo.h"

namespace brannic {
namespace {

// A device reply; false for anything that is not one JSON object (comments included).
bool parseObject(const QString& text, Json::Value& root) {
  return readJsonObject(text, JsonComments::kRefuse, root);
}

// A missing member, or a parent that is no object, gives one shared null value, so lookups can be
// chained: member(member(root, "response"), "status") needs no test in between. A found member is
// a reference into its parent, so the parsed root must outlive it.
const Json::Value& member(const Json::Value& object, const char* name) {
  static const Json::Value null;
  if (!object.isObject()) return null;
  const Json::Value* found = object.find(name, name + std::strlen(name));
  return found ? *found : null;
}

// A value as text: strings as they are, numbers in decimal, containers as compact JSON.
QString valueText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return {};
    case Json::stringValue:
      return QString::fromStdString(value.asString());
    case Json::intValue:
      return QString::number(value.asLargestInt());
    case Json::uintValue:
      return QString::number(value.asLargestUInt());
    case Json::realValue: {
      const double d = value.asDouble();
      // Whole numbers below 1e15 go through an integer, so that 1200000.0 reads 1200000 with
      // neither fraction nor exponent. The finite and range tests guard the cast, which is
      // undefined for infinity or a number too large for long long.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
        return QString::number(static_cast<long long>(d));
      // Seventeen significant digits are enough to get the same double back from the text.
      return QString::number(d, 'g', 17);
    }
    case Json::booleanValue:
      return value.asBool() ? QStringLiteral("true") : QStringLiteral("false");
    default: {
      Json::StreamWriterBuilder writer;
      writer["indentation"] = "";
      return QString::fromStdString(Json::writeString(writer, value));
    }
  }
}

}  // namespace

// The error member has to be an object: the reply readers test error.isObject(), and
// getResponseStatus would pass over a plain string and return 0. The text is built once, at the
// first call, and the reference stays valid afterwards.
const QString& TUTarvo::busyReply() {
  static const QString reply = [] {
    JsonWriter w;
    w.beginObject().key("error").beginObject();
    w.key("event").number(static_cast<long long>(kBusy)).key("header").string("busy");
    w.key("body").string(QStringLiteral("Refused: another device request is running"));
    w.key("detail").string(QString());
    w.endObject().endObject();
    return w.text();
  }();
  return reply;
}

// An empty argument or an unbound export gives an empty string without calling the library. The
// library's return value is not used: a reply left null also becomes an empty string, which
// getResponseStatus turns into 1 because it is no JSON object.
QString TUTarvo::SendQuery(const QString& device, const QString& request, const QString& data) {
  if (busy_) return busyReply();
  if (device.isEmpty() || request.isEmpty() || data.isEmpty() || !fn_.TarvoRpcInvoke) return {};
  // Set before the first event pump and cleared on return, after the second, so a handler run by
  // either pump is refused instead of starting a nested request.
  Busy busy(*this);
  const QString url = QStringLiteral("tarvo://") + device + '/' + request + "?json=" + data;
  if (timing_.pumpEvents) timing_.pumpEvents();
  const QByteArray url8 = url.toLatin1();
  char* reply = nullptr;
  fn_.TarvoRpcInvoke(session_, url8.constData(), &reply);
  // The text lives in the library's block, so it is copied before freeBlock gives the block back.
  const QString result = reply ? QString::fromLatin1(reply) : QString();
  freeBlock(reply);
  if (timing_.pumpEvents) timing_.pumpEvents();
  return result;
}

QString TUTarvo::ValueToJson(const QString& address, const QString& length, const QString& obj) {
  JsonWriter w;
  w.beginObject().key("request").beginObject();
  w.key("address").string(address).key("length").string(length).key("obj").string(obj);
  w.endObject().endObject();
  return w.text();
}

QString TUTarvo::FormatSaveSetpoint(int obj, int address, int savevalue) {
  JsonWriter w;
  w.beginObject().key("request").beginObject().key("list").beginArray().beginObject();
  w.key("obj").string(QString::number(obj)).key("address").string(QString::number(address));
  // The value goes out as an unsigned 16-bit pattern: -5 becomes 0xFFFB and is written as "65531".
  // Higher bits are dropped.
  w.key("value").string(QString::number(static_cast<unsigned>(savevalue) & 0xFFFFu));
  w.endObject().endArray().endObject().endObject();
  return w.text();
}

QString TUTarvo::FormatRWData(std::uint32_t address, std::uint32_t length) {
  JsonWriter w;
  w.beginObject().key("request").beginObject();
  w.key("address").string(QString::number(address)).key("length").string(QString::number(length));
  w.endObject().endObject();
  return w.text();
}

QString TUTarvo::GetCMD(int cmd) {
  JsonWriter w;
  w.beginObject().key("request").beginObject().key("cmd").string(QString::number(cmd));
  w.endObject().endObject();
  return w.text();
}

QString TUTarvo::prepareUpdateData(std::uint32_t fileid, std::uint32_t filesize,
                                   std::uint32_t crc32) {
  JsonWriter w;
  w.beginObject().key("request").beginObject();
  w.key("fileid").string(QString::number(fileid));
  w.key("filesize").string(QString::number(filesize));
  w.key("crc32").string(QString::number(crc32));
  w.endObject().endObject();
  return w.text();
}

namespace {
// Adds a list member to the object the caller has open, with one {"payload": n} object per byte.
// The step through unsigned char keeps n in 0..255: byte 0xFF gives 255, where a signed char would
// give -1. An empty payload gives an empty array.
void payloadList(JsonWriter& w, const QByteArray& payload) {
  w.key("list").beginArray();
  for (const char byte : payload)
    w.beginObject()
        .key("payload")
        .number(static_cast<long long>(static_cast<unsigned char>(byte)))
        .endObject();
  w.endArray();
}
}  // namespace

QString TUTarvo::prepareFlashWriteNostream(std::uint32_t state, std::uint32_t blocknumber,
                                           const QByteArray& payload) {
  JsonWriter w;
  w.beginObject().key("request").beginObject();
  // These values are JSON numbers, unlike those of prepareUpdateData, which are decimal strings.
  w.key("nostreamstate").number(static_cast<unsigned long long>(state));
  w.key("blocknumber").number(static_cast<unsigned long long>(blocknumber));
  payloadList(w, payload);
  w.endObject().endObject();
  return w.text();
}

QString TUTarvo::V2prepareFlashWriteNostream(std::uint32_t state, std::uint32_t blocknumber,
                                             std::uint32_t blockcrc, const QByteArray& payload) {
  JsonWriter w;
  w.beginObject().key("request").beginObject();
  w.key("nostreamstate").number(static_cast<unsigned long long>(state));
  w.key("blocknumber").number(static_cast<unsigned long long>(blocknumber));
  w.key("blockCRC").number(static_cast<unsigned long long>(blockcrc));
  payloadList(w, payload);
  w.endObject().endObject();
  // This is why the builder is not static: it also reports progress, and does so before the caller
  // has the text to send. State 15 builds its body without a report.
  if (state != 15) DoUpdateProgress();
  return w.text();
}

QString TUTarvo::prepareSystemIdentify(int id) {
  JsonWriter w;
  w.beginObject()
      .key("request")
      .beginObject()
      .key("SystemIdentify")
      .number(static_cast<long long>(id));
  w.endObject().endObject();
  return w.text();
}

// pingOnce compares the answer with the same pingNumber_ after the reply is in, so the number must
// not change while a ping runs.
QString TUTarvo::pingBody() const {
  JsonWriter w;
  w.beginObject().key("request").beginObject().key("ping").string(QString::number(pingNumber_));
  w.endObject().endObject();
  return w.text();
}

QString TUTarvo::accountBody(const QString& account) {
  JsonWriter w;
  w.beginObject().key("request").beginObject();
  w.key("usernumber").string(QStringLiteral("1")).key("user").string(account);
  w.endObject().endObject();
  return w.text();
}

// Text that is no JSON object comes back behind "No JS", a response without a data array comes
// back as the whole reply, and a reply without a response object gives an empty string. Otherwise
// the values are joined with a separator after each one: 5 and 7 give "5; 7; ". errormessage
// changes only on an error reply, so an older message can still be there after a success.
QString TUTarvo::JsonToValue(const QString& json) {
  Json::Value root;
  if (!parseObject(json, root)) return QStringLiteral("No JS\r\n") + json;
  const Json::Value& error = member(root, "error");
  if (error.isObject()) {
    errormessage = valueText(member(error, "body"));
    return QStringLiteral("error");
  }
  const Json::Value& response = member(root, "response");
  if (!response.isObject()) return {};
  const Json::Value& data = member(response, "data");
  if (!data.isArray()) return json;
  QString result;
  for (const Json::Value& element : data) result += valueText(member(element, "value")) + "; ";
  return result;
}

// Gives 1 for an unreadable reply or an error object, and 0 when the status is absent or is not a
// number, so a reply without a status counts as success.
int TUTarvo::getResponseStatus(const QString& json) {
  Json::Value root;
  if (!parseObject(json, root)) return 1;
  const Json::Value& error = member(root, "error");
  if (error.isObject()) {
    errormessage = valueText(member(error, "body"));
    return 1;
  }
  const Json::Value& status = member(member(root, "response"), "status");
  if (!status.isNumeric()) return 0;
  // Read through its decimal text: a value that is no int is no status.
  if (status.isInt()) return status.asInt();
  // Reached by fractions and by numbers outside int: 2.7 is cut to 2, while 3000000000 fails the
  // range test and gives 1.
  const double d = status.asDouble();
  if (std::isfinite(d) && d >= std::numeric_limits<int>::min() &&
      d <= std::numeric_limits<int>::max())
    return static_cast<int>(d);
  return 1;
}

// The slave and gateway fields are emptied first, so they never describe an earlier device. The
// other five keep their last value unless the reply holds a number for them. The results 1
// (failure) and 0 (no Pong) lie in the range of real answers, so pingNumber_ should be neither.
std::uint32_t TUTarvo::getpingResponse(const QString& json) {
  SlaveDeviceNum.clear();
  SlaveModel.clear();
  GatewayVersion.clear();
  Json::Value root;
  if (!parseObject(json, root)) return 1;
  const Json::Value& error = member(root, "error");
  if (error.isObject()) {
    errormessage = valueText(member(error, "body"));
    return 1;
  }
  const Json::Value& response = member(root, "response");
  struct Field {
    const char* name;
    QString* target;
  } fields[] = {{"Devicenumber", &varenummer}, {"Model", &model},
                {"Version HP", &versionHP},    {"Version NP", &versionNP},
                {"Version HBDE", &versionBT},  {"SlaveDevicenumber", &SlaveDeviceNum},
                {"SlaveModel", &SlaveModel},   {"Version", &GatewayVersion}};
  for (const Field& f : fields) {
    const Json::Value& v = member(response, f.name);
    // Only JSON numbers are taken; a field sent as a string is ignored.
    if (v.isNumeric()) *f.target = valueText(v);
  }
  const Json::Value& pong = member(response, "Pong");
  if (!pong.isNumeric()) return 0;
  if (pong.isUInt64()) return static_cast<std::uint32_t>(pong.asUInt64());
  // A device that prints the number as a signed 32-bit value still matches: -1576685468 wraps back
  // to 2718281828.
  if (pong.isInt64()) return static_cast<std::uint32_t>(pong.asInt64());
  const double d = pong.asDouble();
  if (!std::isfinite(d)) return 0;
  // Fractions and numbers beyond 64 bits end here. The sign and fraction are dropped and fmod
  // brings the rest below 2^32, as converting a larger double would be undefined; 7.9 gives 7.
  return static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(std::fmod(std::trunc(std::fabs(d)), 4294967296.0)));
}

bool TUTarvo::pingOnce(const QString& device) {
  return getpingResponse(SendQuery(device, QStringLiteral("ping.json"), pingBody())) == pingNumber_;
}

bool TUTarvo::ping(const QString& device) {
  if (busy_) return false;  // refused before getpingResponse clears the identity
  // At most one switch of the interface document per call: a device whose answers alternate
  // between the two kinds would otherwise be pinged for ever.
  if (!pingOnce(device)) return false;
  const QString gateway = QStringLiteral("gateway.xml");
  const QString standalone = QStringLiteral("standalone.xml");
  // isGateway reads the varenummer that pingOnce has just stored, so this choice must follow the
  // first ping. After a switch the device is pinged again, and that second answer decides the
  // result.
  if (isGateway() && queriesFile_ != gateway) {
    queriesFile_ = gateway;
    setQueriesFile(gateway);
  } else if (!isGateway() && queriesFile_ == gateway) {
    queriesFile_ = standalone;
    setQueriesFile(standalone);
  } else {
    return true;
  }
  return pingOnce(device);
}

bool TUTarvo::isGateway() const { return gatewayItems_.contains(varenummer); }
// The empty test keeps a device without an item number from matching when no number is configured.
bool TUTarvo::isZunt8() const { return !zunt8Item_.isEmpty() && varenummer == zunt8Item_; }

}  // namespace brannic
