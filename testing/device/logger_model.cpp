/*
 * Turns a decoded request into a reply description: answer logs it, applies the fault knobs,
 * offers it to the firmware role, then builds the ordinary values from registers, datapoint
 * formulas or the memory object. Firmware requests share state: a file is announced, its bytes
 * come by stream or by packets, the CRC result read compares them with the announcement, and a
 * restart brings in the new versions. One mutex is held through the whole of answer, so the
 * private helpers expect it held and take no lock.
 */
#include "device/logger_model.h"

#include <json/writer.h>

#include <boost/crc.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tarvo::testing {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr int kBrokenObject = 9;

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// Takes numbers and numeric text alike: 12.7 gives 12 and "40" gives 40. Null or text without a
// leading number gives the fallback.
std::int64_t integer(const Json::Value& value, std::int64_t fallback) {
  if (value.isIntegral()) return value.asInt64();
  if (value.isDouble()) return static_cast<std::int64_t>(value.asDouble());
  if (value.isString()) {
    try {
      return std::stoll(value.asString());
    } catch (...) {
      return fallback;
    }
  }
  return fallback;
}

// Returns a shared null for a missing member or a non-object, so a lookup inserts nothing and a
// loop over a missing list runs zero times.
const Json::Value& member(const Json::Value& object, const char* name) {
  static const Json::Value null;
  return object.isObject() && object.isMember(name) ? object[name] : null;
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}
}  // namespace

LoggerModel::LoggerModel() : LoggerModel(Identity()) {}

LoggerModel::LoggerModel(const Identity& identity) : identity_(identity) {
  const auto start = std::chrono::steady_clock::now();
  clock_ = [start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
}

const std::vector<std::string>& LoggerModel::requestNames() {
  static const std::vector<std::string> names = {"ping.json",
                                                 "setpointReadValue.json",
                                                 "datapointReadValue.json",
                                                 "setpointWriteValue.json",
                                                 "flashRead.json",
                                                 "eepReadRaw.json",
                                                 "flashWrite.json",
                                                 "prepareUpdate.json",
                                                 "admincmd.json",
                                                 "FlashWriteNostream.json",
                                                 "FlashWriteNostreamV2.json",
                                                 "SystemIdentify.json"};
  return names;
}

void LoggerModel::setSetpoint(int obj, int address, std::uint16_t value) {
  std::lock_guard<std::mutex> guard(mutex_);
  setpoints_[{obj, address}] = value;
}

std::uint16_t LoggerModel::setpoint(int obj, int address) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = setpoints_.find({obj, address});
  return it == setpoints_.end() ? 0 : it->second;
}

// Returns whether the section header was seen, even if no line under it parsed. A line "0;120=215"
// sets register (0, 120) to 215; lines that do not give three numbers are skipped, and values
// above 65535 keep their low 16 bits.
bool LoggerModel::loadDefaults(const std::string& iniText) {
  std::istringstream in(iniText);
  std::string line;
  bool inSection = false, inTarvoSection = false, found = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      inSection = line == "[SetpointDefaults]";
      inTarvoSection = line == "[TarvoSection]";
      found = found || inSection;
      continue;
    }
    if (inTarvoSection && line.rfind("DF_HPM_SETPKTNUM=", 0) == 0) {
      // The guard ends with this block, before setSetpoint takes the same mutex. The 17 below is
      // the length of the key with its equals sign.
      std::lock_guard<std::mutex> guard(mutex_);
      firmware_.setPktNum = std::atoi(line.c_str() + 17);
    }
    if (!inSection) continue;
    int obj = 0, address = 0;
    unsigned value = 0;
    if (std::sscanf(line.c_str(), "%d;%d=%u", &obj, &address, &value) == 3)
      setSetpoint(obj, address, static_cast<std::uint16_t>(value));
  }
  return found;
}

// answer calls the clock with the mutex held, so the function must not call back into the model's
// locking methods.
void LoggerModel::setClock(Clock clock) {
  std::lock_guard<std::mutex> guard(mutex_);
  clock_ = std::move(clock);
}

void LoggerModel::setFault(Fault fault, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(mutex_);
  fault_ = fault;
  delay_ = delay;
}

void LoggerModel::refuseWrite(int obj, int address, WriteRefusal how, int status) {
  std::lock_guard<std::mutex> guard(mutex_);
  refusals_[{obj, address}] = {how, status};
}

// Measured on the steady clock, not on clock_, so a test that sets its own clock still waits in
// real time.
void LoggerModel::silenceReads(std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> guard(mutex_);
  readsSilentUntil_ = std::chrono::steady_clock::now() + duration;
}

bool LoggerModel::setRequestLogFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  logFile_.open(path, std::ios::app);
  return logFile_.good();
}

std::vector<LoggerModel::Logged> LoggerModel::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return log_;
}

// Reads no member, so it needs no lock and can run inside answer. At second 150 address 120 has
// phase pi/2 and gives 265.
std::int32_t LoggerModel::datapoint(int obj, int address, double seconds) const {
  if (obj == 0 && address >= 120 && address <= 122) {
    // Tenths of a degree: 21.5 +- 5.0 over ten minutes, each sensor a little behind the last.
    const double phase = 2 * kPi * seconds / 600.0 + (address - 120) * 0.7;
    return static_cast<std::int32_t>(std::lround(215 + 50 * std::sin(phase)));
  }
  const auto whole = static_cast<std::int64_t>(seconds);
  if (obj == 0 && address == 123) return static_cast<std::int32_t>(whole & 0xFFFF);
  // Bit 0 stays set while a second bit moves from 1 to 15, one place every two seconds: at second
  // 7 the value is 1 | 16 = 17.
  if (obj == 0 && address == 124) return 0x0001 | (1 << (1 + (whole / 2) % 15));
  return (obj * 1000 + address) & 0x7FFF;
}

Json::Value LoggerModel::readValues(bool setpoints, const Json::Value& request,
                                    double seconds) const {
  const int obj = static_cast<int>(integer(member(request, "obj"), 0));
  const int address = static_cast<int>(integer(member(request, "address"), 0));
  const std::int64_t length = std::min<std::int64_t>(integer(member(request, "length"), 0), 256);
  Json::Value data(Json::arrayValue);
  for (std::int64_t i = 0; i < length; ++i) {
    Json::Value element(Json::objectValue);
    const int at = address + static_cast<int>(i);
    if (setpoints) {
      const auto it = setpoints_.find({obj, at});
      element["value"] = it == setpoints_.end() ? 0 : it->second;
    } else {
      element["value"] = datapoint(obj, at, seconds);
    }
    data.append(element);
  }
  return data;
}

LoggerModel::Reply LoggerModel::answer(const std::string& name, const Json::Value& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  const double seconds = clock_();
  const std::string body = compact(request);
  // Logged before the faults apply, so requests that get an error or no reply are in the log too.
  log_.push_back({seconds, name, body});
  if (logFile_.is_open()) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.3f", seconds);
    logFile_ << stamp << ' ' << name << ' ' << body << '\n';
    logFile_.flush();
  }

  Reply reply;
  // Error and silence end here, so such a request changes no register and no firmware state. A
  // short reply or a delay is just marked: the request is still carried out, and cutting or
  // waiting is left to the sender.
  switch (fault_) {
    case Fault::shortReply:
      reply.kind = Reply::Kind::shortReply;
      break;
    case Fault::error:
      reply.kind = Reply::Kind::error;
      return reply;
    case Fault::silence:
      reply.kind = Reply::Kind::silence;
      return reply;
    case Fault::delay:
      reply.delay = delay_;
      break;
    case Fault::none:
      break;
  }
  Json::Value& out = reply.values;
  const bool read = name == "setpointReadValue.json" || name == "datapointReadValue.json";
  if (read && std::chrono::steady_clock::now() < readsSilentUntil_) {
    reply.kind = Reply::Kind::silence;
    return reply;
  }
  if (read && integer(member(request, "obj"), 0) == kBrokenObject) {
    reply.kind = Reply::Kind::error;
    return reply;
  }
  // Has to come before the plain ping and setpoint answers, since it replaces them during a
  // restart and for the CRC result.
  if (firmwareAnswer(name, request, seconds, reply)) return reply;
  if (name == "ping.json") {
    out["Pong"] = static_cast<Json::UInt>(
        integer(member(request, "ping"), 0) == identity_.pingNumber ? identity_.pingNumber : 0);
    out["Devicenumber"] = identity_.deviceNumber;
    out["Model"] = identity_.model;
    out["Version HP"] = identity_.versionHP;
    out["Version NP"] = identity_.versionNP;
    out["Version HBDE"] = identity_.versionHBDE;
    if (identity_.gateway) {
      out["SlaveDevicenumber"] = identity_.slaveDeviceNumber;
      out["SlaveModel"] = identity_.slaveModel;
      out["Version"] = identity_.gatewayVersion;
    }
  } else if (name == "setpointReadValue.json") {
    out["data"] = readValues(true, request, seconds);
  } else if (name == "datapointReadValue.json") {
    out["data"] = readValues(false, request, seconds);
  } else if (name == "setpointWriteValue.json") {
    out["status"] = 1;
    // Entries take effect in list order. An error or silence refusal ends the request with earlier
    // entries already stored and later ones not. A status refusal skips its own entry alone, and
    // the last such status is the one sent.
    for (const Json::Value& entry : member(request, "list")) {
      const int obj = static_cast<int>(integer(member(entry, "obj"), 0));
      const int address = static_cast<int>(integer(member(entry, "address"), 0));
      const auto refused = refusals_.find({obj, address});
      if (refused != refusals_.end()) {
        switch (refused->second.first) {
          case WriteRefusal::errorReply:
            reply.kind = Reply::Kind::error;
            return reply;
          case WriteRefusal::silence:
            reply.kind = Reply::Kind::silence;
            return reply;
          case WriteRefusal::status:
            out["status"] = refused->second.second;
            continue;
        }
      }
      setpoints_[{obj, address}] =
          static_cast<std::uint16_t>(integer(member(entry, "value"), 0) & 0xFFFF);
    }
  } else if (name == "flashRead.json" || name == "eepReadRaw.json") {
    // The fallback -1 makes a missing member fail the range check, which also keeps the 32-bit
    // casts lossless. The memory takes its own lock inside this one: model first, then memory.
    const std::int64_t address = integer(member(request, "address"), -1);
    const std::int64_t length = integer(member(request, "length"), -1);
    const bool valid =
        address >= 0 && address <= 0xFFFFFFFFll && length >= 0 && length <= 0xFFFFFFFFll;
    out["status"] = valid ? memory_->request(name, static_cast<std::uint32_t>(address),
                                             static_cast<std::uint32_t>(length))
                          : 2;
  } else {
    // Other bulk transfers and service commands are accepted and not acted on.
    out["status"] = 0;
  }
  return reply;
}

namespace {
// Reflected CRC-16 (0xA001) from 0xFFFF, its two bytes exchanged: the RPC blocks' check.
std::uint16_t blockCrc(const std::vector<std::uint8_t>& bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
  }
  return static_cast<std::uint16_t>((crc >> 8) | (crc << 8));
}

std::uint32_t crc32(const std::vector<std::uint8_t>& bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}
}  // namespace

void LoggerModel::setFirmware(const Firmware& firmware) {
  std::lock_guard<std::mutex> guard(mutex_);
  const int setPktNum = firmware_.setPktNum;
  firmware_ = firmware;
  // Zero means not given, so a number read earlier by loadDefaults survives.
  if (firmware_.setPktNum == 0) firmware_.setPktNum = setPktNum;
}

void LoggerModel::refuseFirmware(int id) {
  std::lock_guard<std::mutex> guard(mutex_);
  refusedFile_ = id;
}

int LoggerModel::restarts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return restarts_;
}

std::vector<std::uint8_t> LoggerModel::image(int id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = images_.find(id);
  return it == images_.end() ? std::vector<std::uint8_t>() : it->second;
}

// The bytes come without a file id, so streams are matched to the "flashWrite.json" requests in
// order of arrival. Bytes with no request waiting are dropped.
void LoggerModel::streamReceived(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (streamTargets_.empty()) return;
  const int id = streamTargets_.front();
  streamTargets_.erase(streamTargets_.begin());
  storeImage(id, bytes);
}

void LoggerModel::storeImage(int id, std::vector<std::uint8_t> bytes) {
  images_[id] = std::move(bytes);
  writeImageFile(id);
}

void LoggerModel::writeImageFile(int id) const {
  const auto it = images_.find(id);
  if (firmware_.imageDir.empty() || it == images_.end()) return;
  std::ofstream out(firmware_.imageDir + "/file" + std::to_string(id) + ".bin",
                    std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(it->second.data()),
            static_cast<std::streamsize>(it->second.size()));
}

// Sets bit id - 1 for an announced file whose image is missing, has another size or fails its CRC:
// files 1 and 3 bad give 1 + 4 = 5. Ids outside 1 to 8 have no bit and are passed over.
int LoggerModel::crcMask() const {
  int mask = 0;
  for (const auto& [id, file] : prepared_) {
    if (id < 1 || id > 8) continue;
    const auto it = images_.find(id);
    if (it == images_.end() || it->second.size() != file.size || crc32(it->second) != file.crc)
      mask |= 1 << (id - 1);
  }
  return mask;
}

bool LoggerModel::firmwareAnswer(const std::string& name, const Json::Value& request,
                                 double seconds, Reply& reply) {
  Json::Value& out = reply.values;
  // Returns true so that a branch can set the status and report the request as answered in one
  // statement. Values from 2^31 up come out negative.
  auto status = [&](std::int64_t value) {
    out["status"] = static_cast<Json::Int>(static_cast<std::int32_t>(value));
    return true;
  };
  if (name == "ping.json") {
    if (restartUntil_ < 0) return false;
    // Pings alone notice a restart; other requests are answered as usual meanwhile. Begun at
    // second 10 with restartSeconds 1.0, it refuses pings until second 11.
    if (seconds < restartUntil_) {
      reply.kind = Reply::Kind::error;
      return true;
    }
    // The first ping after that time ends the restart and takes over the new versions; false then
    // lets answer build the normal reply, which already shows them.
    restartUntil_ = -1;
    if (firmware_.newVersionHP) identity_.versionHP = firmware_.newVersionHP;
    if (firmware_.newVersionNP) identity_.versionNP = firmware_.newVersionNP;
    if (firmware_.newVersionHBDE) identity_.versionHBDE = firmware_.newVersionHBDE;
    return false;
  }
  if (name == "prepareUpdate.json") {
    const int id = static_cast<int>(integer(member(request, "fileid"), 0));
    // Set before the refusal check because the "FlashWriteNostream.json" branch reads no file id:
    // it compares this one to refuse a start, and packets are stored under it.
    rpcFile_ = id;
    if (id != 0 && id == refusedFile_) return status(0);
    Prepared file;
    file.size = static_cast<std::uint32_t>(integer(member(request, "filesize"), 0));
    file.crc = static_cast<std::uint32_t>(integer(member(request, "crc32"), 0));
    // Slots are 256 KiB apart, so file 3 gets 0x1C0000. The low byte alone counts: ids 3 and 259
    // share an address.
    file.address = 0x100000u + static_cast<std::uint32_t>(id & 0xFF) * 0x40000u;
    prepared_[id] = file;
    return status(file.address);
  }
  if (name == "flashWrite.json") {
    const auto address = static_cast<std::uint32_t>(integer(member(request, "address"), 0));
    int id = 0;
    for (const auto& [fileId, file] : prepared_)
      if (file.address == address) id = fileId;
    // An address that matches no announced file queues id 0, so the stream that follows still
    // takes its own place in the queue.
    streamTargets_.push_back(id);
    return status(0);
  }
  if (name == "admincmd.json") {
    const std::int64_t cmd = integer(member(request, "cmd"), 0);
    // The low 16 bits select the command. Images built from packets have not been written to disk
    // until this point, so they are written out here.
    if ((cmd & 0xFFFF) == 42) {
      for (const auto& entry : images_) writeImageFile(entry.first);
      ++restarts_;
      restartUntil_ = seconds + firmware_.restartSeconds;
    }
    return status(0);
  }
  if (name == "setpointReadValue.json" && firmware_.setPktNum != 0) {
    const std::int64_t obj = integer(member(request, "obj"), 0);
    const std::int64_t address = integer(member(request, "address"), 0);
    // With setPktNum 100 the result is at address 103. The read must start exactly there; the
    // asked length is ignored and one value is returned.
    const bool crcResult =
        (address == firmware_.setPktNum + 3 && obj == (identity_.gateway ? 8 : 0)) ||
        (address == 39 && obj == 1);
    if (!crcResult) return false;
    int value = 0;
    if (!firmware_.crcResults.empty()) {
      value = firmware_.crcResults.front();
      firmware_.crcResults.erase(firmware_.crcResults.begin());
    } else {
      value = crcMask();
    }
    Json::Value element(Json::objectValue);
    element["value"] = value;
    out["data"] = Json::Value(Json::arrayValue);
    out["data"].append(element);
    return true;
  }
  if (name == "FlashWriteNostream.json") {
    const int state = static_cast<int>(integer(member(request, "nostreamstate"), 0));
    if ((state == 1 || state == 15) && rpcFile_ != 0 && rpcFile_ == refusedFile_) return status(6);
    if (state == 1 || state == 15) {
      // A new transfer starts from an empty image, and forgetting the last packet lets it begin
      // with that same number.
      images_.erase(rpcFile_);
      havePacket_ = false;
    }
    auto& script = firmware_.controlStatuses[state];
    int value = 0;
    if (!script.empty()) {
      value = script.front();
      script.erase(script.begin());
    }
    return status(value);
  }
  if (name == "FlashWriteNostreamV2.json") {
    std::vector<std::uint8_t> payload;
    for (const Json::Value& entry : member(request, "list"))
      payload.push_back(static_cast<std::uint8_t>(integer(member(entry, "payload"), 0)));
    const auto packet = static_cast<std::uint32_t>(integer(member(request, "blocknumber"), 0));
    const auto crc = static_cast<std::uint32_t>(integer(member(request, "blockCRC"), 0));
    // A bad packet leaves lastPacket_ alone, so sending it again is treated as new.
    if (crc != blockCrc(payload)) return status(2);
    // A repeat of the last number is acknowledged but not appended, so a resend after a lost reply
    // does not double its bytes. Packets are appended as they arrive; the number is not used as a
    // position.
    if (!havePacket_ || packet != lastPacket_) {
      std::vector<std::uint8_t>& stored = images_[rpcFile_];
      stored.insert(stored.end(), payload.begin(), payload.end());
    }
    havePacket_ = true;
    lastPacket_ = packet;
    // The packet number goes back in the high half: packet 5 gives 5 << 16 = 327680.
    return status(static_cast<std::int64_t>(packet & 0xFFFF) << 16);
  }
  return false;
}

}  // namespace tarvo::testing
