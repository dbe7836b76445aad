// The register model of the simulated datalogger (the logger role of the fake device): it
// answers the desktop program's twelve requests from decoded request values. Setpoints are
// 16-bit registers by (object, address) with defaults from the demo profile; datapoints change
// with time (a slow sine for the temperatures at 120 to 122, a seconds counter at 123, a status
// word with a walking bit at 124, other addresses a fixed pattern; object 9 is a broken object
// whose reads are answered with a device error). Reads give exactly the asked
// number of values; writes are stored so that a read-back matches and answered with status 1,
// unless the address is set to refuse them. Knobs make the following
// answers short, an error, silent or late. Every request is logged (time, request name, body),
// also to a file when one is set. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "device/logger_memory.h"

namespace tarvo::testing {

class LoggerModel {
 public:
  struct Identity {
    std::uint32_t pingNumber = 2718281828u;
    std::uint32_t deviceNumber = 90417;  // the item number
    std::uint16_t model = 417;
    std::uint16_t versionHP = 12, versionNP = 3, versionHBDE = 1;
    // A gateway answers the ping with the slave members too.
    bool gateway = false;
    std::uint32_t slaveDeviceNumber = 90417;
    std::uint16_t slaveModel = 417;
    std::uint16_t gatewayVersion = 7;
  };
  enum class Fault { none, shortReply, error, silence, delay };
  struct Reply {
    enum class Kind { values, shortReply, error, silence } kind = Kind::values;
    Json::Value values{Json::objectValue};  // the response's members by parameter name
    std::chrono::milliseconds delay{0};
  };
  using Clock = std::function<double()>;  // seconds since the logger started

  // The firmware role: "prepareUpdate.json" answers a flash address per file, "flashWrite.json"
  // names the file the next stream carries (streamReceived stores it), the RPC blocks of
  // "FlashWriteNostreamV2.json" are checked (CRC-16) and stored, "admincmd.json" with command 42
  // restarts the logger (pings are refused for `restartSeconds`, then the versions are the new
  // ones), and the CRC result setpoint (DF_HPM_SETPKTNUM + 3, object 0, object 8 as a gateway;
  // address 39 object 1 too) gives the scripted masks first, then the files whose stored image
  // does not match the CRC-32 they were announced with.
  struct Firmware {
    int setPktNum = 0;  // from the profile's [TarvoSection] DF_HPM_SETPKTNUM
    double restartSeconds = 1.0;
    std::vector<int> crcResults;                      // scripted readings, in order
    std::map<int, std::vector<int>> controlStatuses;  // "FlashWriteNostream.json" per state
    std::uint16_t newVersionHP = 0, newVersionNP = 0, newVersionHBDE = 0;  // 0: unchanged
    std::string imageDir;  // each stored image also as <imageDir>/file<id>.bin
  };

  LoggerModel();
  explicit LoggerModel(const Identity& identity);

  void setFirmware(const Firmware& firmware);
  // The logger refuses file `id` from now on (0: none): "prepareUpdate.json" gets no flash
  // address (status 0) and the start of its RPC transfer (state 1 or 15) is answered 6.
  void refuseFirmware(int id);
  // The bytes of a stream the client ended.
  void streamReceived(const std::vector<std::uint8_t>& bytes);
  // The image stored for file `id` (empty when none).
  std::vector<std::uint8_t> image(int id) const;
  int restarts() const;

  // "obj;address=value" lines of a profile's section SetpointDefaults.
  void setSetpoint(int obj, int address, std::uint16_t value);
  std::uint16_t setpoint(int obj, int address) const;
  // Reads "[SetpointDefaults]" of an INI text; false when the section is missing.
  bool loadDefaults(const std::string& iniText);
  void setClock(Clock clock);
  // Applies to every following answer (`delay` for Fault::delay).
  void setFault(Fault fault, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Setpoint writes to (obj, address) are refused from now on: with a device error reply, with
  // the status `status` (anything but 1) or with no reply at all. The value is not stored.
  enum class WriteRefusal { errorReply, status, silence };
  void refuseWrite(int obj, int address, WriteRefusal how, int status = 0);
  // Setpoint and datapoint reads go unanswered for this long (from now).
  void silenceReads(std::chrono::milliseconds duration);
  // Appends every logged line to this file (flushed per line).
  bool setRequestLogFile(const std::string& path);

  Reply answer(const std::string& name, const Json::Value& request);
  // The datapoint register at this moment.
  std::int32_t datapoint(int obj, int address, double seconds) const;

  struct Logged {
    double seconds;
    std::string name;
    std::string body;
  };
  std::vector<Logged> requests() const;
  // The twelve request names the logger knows.
  static const std::vector<std::string>& requestNames();
  // The flash ring and eeprom that "flashRead.json" and "eepReadRaw.json" read.
  const std::shared_ptr<LoggerMemory>& memory() const { return memory_; }

 private:
  Json::Value readValues(bool setpoints, const Json::Value& request, double seconds) const;
  // The firmware role's answer, or false when `name` is none of its requests.
  bool firmwareAnswer(const std::string& name, const Json::Value& request, double seconds,
                      Reply& reply);
  void storeImage(int id, std::vector<std::uint8_t> bytes);
  void writeImageFile(int id) const;
  int crcMask() const;

  struct Prepared {
    std::uint32_t size = 0, crc = 0, address = 0;
  };
  Firmware firmware_;
  std::map<int, Prepared> prepared_;
  std::map<int, std::vector<std::uint8_t>> images_;
  std::vector<int> streamTargets_;  // file ids named by "flashWrite.json", oldest first
  int rpcFile_ = 0;
  int refusedFile_ = 0;
  std::uint32_t lastPacket_ = 0;
  bool havePacket_ = false;
  double restartUntil_ = -1;
  int restarts_ = 0;

  Identity identity_;
  mutable std::mutex mutex_;
  std::map<std::pair<int, int>, std::uint16_t> setpoints_;
  Clock clock_;
  Fault fault_ = Fault::none;
  std::chrono::milliseconds delay_{0};
  std::map<std::pair<int, int>, std::pair<WriteRefusal, int>> refusals_;
  std::chrono::steady_clock::time_point readsSilentUntil_{};
  std::vector<Logged> log_;
  std::ofstream logFile_;
  std::shared_ptr<LoggerMemory> memory_ = std::make_shared<LoggerMemory>();
};

}  // namespace tarvo::testing
