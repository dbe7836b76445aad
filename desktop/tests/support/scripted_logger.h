// A scripted logger behind the fake library: it reads each request URL ("tarvo://device/name?
// json=body"), records it, and answers from its script; stream writes are kept as bytes. Waits
// move the fake clock only, so the update's long waits pass at once.
#pragma once

#include <json/json.h>

#include <QByteArray>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/vexhal.h"
#include "fake_library.h"

namespace brannic::test {

// Stands behind the fake library as the device. The constructor routes requests to answer() and
// stream calls to two lambdas that capture nothing, so they find the object through current().
// That makes it one instance at a time: a second one takes over the stream calls, and destroying
// either clears the pointer for both. Tests fill the script fields, pass `functions` to the code
// under test, then read the records.
class ScriptedLogger {
 public:
  struct Request {
    std::string name;
    Json::Value body;  // the "request" object
  };

  ScriptedLogger() {
    current() = this;
    lib.rpc = [this](const std::string& url) { return answer(url); };
    TarvoFunctions f = FakeLibrary::functions();
    // The length is recorded before the scripted status is taken, so failed writes show up in
    // writeSizes while streamBytes holds accepted data only.
    f.TarvoStreamWrite = [](TarvoStreamHandle, const char* data, int length) {
      ScriptedLogger* l = current();
      l->lib.writeSizes.push_back(length);
      const int s = l->lib.write.next();
      if (s == 0) l->streamBytes.append(data, length);
      return s;
    };
    // The handle is set and the open counted whatever the status. Only a successful open clears
    // streamBytes, so bytes from an earlier stream survive a failed reopen.
    f.TarvoStreamOpen = [](TarvoStreamHandle* s, TarvoSessionHandle, const char*) {
      *s = 9;
      ++current()->streamsOpened;
      const int status = current()->lib.streamOpen.next();
      if (status == 0) current()->streamBytes.clear();
      return status;
    };
    functions = f;
  }
  ~ScriptedLogger() { current() = nullptr; }

  // Returns a reference so that the constructor and destructor can assign the pointer through it.
  static ScriptedLogger*& current() {
    static ScriptedLogger* instance = nullptr;
    return instance;
  }

  // ---- script
  std::uint32_t pingNumber = 2718281828u;
  QString model = "417", deviceNumber = "90417", versionHP = "12", versionNP = "3", versionBT = "1";
  bool gateway = false;
  QString gatewayVersion = "7";
  int pingFailures = 0;                             // the next pings that fail
  // Added to pingFailures, not assigned: with 3 here, two restart commands in a row leave 6
  // failing pings.
  int pingFailuresAfterRestart = 0;                 // pings that fail after each restart command
  bool neverBack = false;                           // after a restart, pings fail for ever
  // Each queue is used up front to back, and an exhausted one answers like an empty one.
  // prepareUpdate.json differs: with no status left it answers an address.
  std::map<std::string, std::deque<int>> statuses;  // per request name; empty: 0
  std::map<int, std::deque<int>> controlStatuses;   // "FlashWriteNostream.json" per state
  std::deque<std::string> crcValues;                // CRC-result readings; empty: "0"
  // With the default base, file id 2 is answered with 0x20000, sent as decimal 131072.
  int prepareAddressBase = 0x10000;                 // prepareUpdate answers base x file id
  // A block answer instead of the right one: (index of the block request, packet number).
  std::function<std::optional<std::uint32_t>(int index, std::uint32_t packet)> blockFault;

  // ---- records
  std::vector<Request> requests;
  QByteArray streamBytes;
  int streamsOpened = 0;
  int blockRequests = 0;

  FakeLibrary lib;
  TarvoFunctions functions;

  std::vector<Request> named(const std::string& name) const {
    std::vector<Request> out;
    for (const Request& r : requests)
      if (r.name == name) out.push_back(r);
    return out;
  }
  // Block payloads of "FlashWriteNostreamV2.json" in order.
  std::vector<QByteArray> blocks() const {
    std::vector<QByteArray> out;
    for (const Request& r : named("FlashWriteNostreamV2.json")) out.push_back(payload(r.body));
    return out;
  }
  // Each list entry carries one byte as a number, so 200 becomes the byte 0xC8. A body without a
  // list gives an empty array.
  static QByteArray payload(const Json::Value& body) {
    QByteArray bytes;
    for (const Json::Value& e : body["list"]) bytes.append(static_cast<char>(e["payload"].asInt()));
    return bytes;
  }
  // Accepts a number sent as JSON text or as a JSON number, so "12" and 12 compare equal. Text
  // that does not start with a number makes std::stoul throw.
  static std::uint32_t number(const Json::Value& v) {
    if (v.isString()) return static_cast<std::uint32_t>(std::stoul(v.asString()));
    return v.asUInt();
  }

 private:
  static std::string status(long long value) {
    return R"({"response":{"status":)" + std::to_string(value) + "}}";
  }
  int next(std::deque<int>& script) {
    if (script.empty()) return 0;
    const int s = script.front();
    script.pop_front();
    return s;
  }

  std::string answer(const std::string& url) {
    const auto query = url.find("?json=");
    const auto host = url.rfind('/', query);
    Request r;
    r.name = url.substr(host + 1, query - host - 1);
    Json::Value root;
    Json::Reader().parse(url.substr(query + 6), root);
    r.body = root["request"];
    // Recorded before any answer is chosen, so requests that fail are in the records too.
    requests.push_back(r);
    const Json::Value& b = r.body;
    if (r.name == "ping.json") {
      // neverBack is tested on each ping, whether or not a restart came first. pingFailures still
      // counts down meanwhile, but stops at zero.
      if (pingFailures > 0 || neverBack) {
        if (pingFailures > 0) --pingFailures;
        return R"({"error":{"event":1,"header":"h","body":"device not reachable","detail":""}})";
      }
      // The texts go in without quotes and become JSON numbers, so a script value that is not
      // numeric breaks the reply.
      std::string reply = R"({"response":{"Pong":)" + std::to_string(pingNumber) + R"(,"Model":)" +
                          model.toStdString() + R"(,"Devicenumber":)" + deviceNumber.toStdString() +
                          R"(,"Version HP":)" + versionHP.toStdString() + R"(,"Version NP":)" +
                          versionNP.toStdString() + R"(,"Version HBDE":)" + versionBT.toStdString();
      if (gateway)
        reply += R"(,"SlaveDevicenumber":90417,"SlaveModel":417,"Version":)" +
                 gatewayVersion.toStdString();
      return reply + "}}";
    }
    if (r.name == "admincmd.json") {
      // Only the low 16 bits select the command: 0x1002A counts as 42 as well. The ping failures
      // are added even when the scripted status reports an error.
      if ((number(b["cmd"]) & 0xFFFF) == 42) pingFailures += pingFailuresAfterRestart;
      return status(next(statuses[r.name]));
    }
    if (r.name == "prepareUpdate.json") {
      auto& s = statuses[r.name];
      if (!s.empty()) return status(next(s));
      return status(static_cast<long long>(prepareAddressBase) * number(b["fileid"]));
    }
    if (r.name == "setpointReadValue.json") {
      std::string v = "0";
      if (!crcValues.empty()) {
        v = crcValues.front();
        crcValues.pop_front();
      }
      if (v == "error")
        return R"({"error":{"event":1,"header":"h","body":"no value","detail":""}})";
      return R"({"response":{"data":[{"value":)" + v + "}]}}";
    }
    if (r.name == "FlashWriteNostream.json")
      return status(next(controlStatuses[static_cast<int>(number(b["nostreamstate"]))]));
    if (r.name == "FlashWriteNostreamV2.json") {
      // The index counts from zero over all block requests, faulted and rejected ones included, so
      // a block sent again gets a new index with the same packet number.
      const int index = blockRequests++;
      const std::uint32_t packet = number(b["blocknumber"]);
      // A fault replaces the whole answer and skips the CRC check. The cast makes 0xFFFFFFFF
      // arrive as -1.
      if (blockFault)
        if (const auto fault = blockFault(index, packet))
          return status(static_cast<std::int32_t>(*fault));
      const QByteArray data = payload(b);
      const std::uint16_t crc = Crc16Update(
          0xFFFF, reinterpret_cast<const std::uint8_t*>(data.constData()), data.size(), 1);
      if (crc != number(b["blockCRC"])) return status(2);
      // A good block is acknowledged with its packet number in the upper half: packet 3 gives
      // 196608. From packet 0x8000 on the signed status is negative.
      return status(static_cast<std::int32_t>(packet << 16));
    }
    return status(next(statuses[r.name]));
  }
};

}  // namespace brannic::test
