// The firmware pages of device bundles: a bundle may carry "firmware/firmware.bin" with its
// "firmware/version.txt"; a device page asks whether that image is newer than what the device
// runs ("/check_for_update_jsonp"), starts its upload to the device with the device's MAC
// address ("/perform_firmware_update", through FirmwareUpdaterService) and polls the upload
// ("/poll_update_status_jsonp"). The poll's "update_active" is true exactly while the service
// is starting or its updater runs (firmwareStateRunning, the service's state table).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

class FirmwareUpdaterService;

// The firmware image and version of one device host's installed bundle.
class HtmlDdFirmwareUpdate {
 public:
  explicit HtmlDdFirmwareUpdate(std::string host);

  // <data dir>/html_dd/<host>/firmware; false for a host that is no device name.
  bool getFirmwareDir(std::string& path) const;
  bool getFirmwareImagePath(std::string& path) const;
  // The trimmed "version.txt", when it and "firmware.bin" exist; read once per object.
  bool getAvailableVersion(std::string& version);
  // True when the available version is newer than `current`.
  bool checkForUpdate(const std::string& current);
  // -1, 0 or 1 piece by piece ('.'-separated, missing pieces "0"); throws
  // std::invalid_argument for a piece that is no 32-bit decimal number.
  static int compareVersions(const std::string& a, const std::string& b);

 private:
  std::string availableVersion_;
  bool versionRead_ = false;
  std::string host_;
};

// The service the pages use: FirmwareUpdaterService::instance unless a test set another
// (an empty function restores it).
void setFirmwareServiceSourceForTesting(
    std::function<std::shared_ptr<FirmwareUpdaterService>()> source);

class CheckForUpdateJsonp : public MagicCommand {
 public:
  CheckForUpdateJsonp();
  bool execute(MagicContext& ctx) override;
};

class PerformFirmwareUpdateCommand : public MagicCommand {
 public:
  PerformFirmwareUpdateCommand();
  bool execute(MagicContext& ctx) override;
};

class PollUpdateStatusJsonp : public MagicCommand {
 public:
  PollUpdateStatusJsonp();
  bool execute(MagicContext& ctx) override;
};

}  // namespace tarvo
