// The process-wide firmware update service that the web UI talks to: `start` reads an image
// file and starts an updater for one device, `stop` ends it, and the state, progress and total
// show how it goes. The updater's thread writes the three values, the web UI's threads read
// them (each whole, not together).
//
// States (the web UI's firmware poll takes "update active" from the last column, through
// firmwareStateRunning):
//
//   state  set by             meaning                                   value1 / value2  running
//   9      service            start requested, image being read         -                yes
//   8      service or web UI  the image is not usable (cannot be read)  -                no
//   10     web UI             the available image is not newer          -                no
//   1      updater            waiting for the device's announcement     -                yes
//   2      updater            an announcement arrived                   -                yes
//   4      updater (TFTP)     transfer progress: descriptor, upload     bytes / total    yes
//   3      updater            upload of the application area starts     0 / area size    yes
//   5      updater            update completed                          -                no
//   6      updater, service   update failed                             reason           no
//   7      updater            update stopped                            -                no
//
// Reasons of state 6:
//   1 no descriptor could be read from the device, or it is shorter than its fields
//   2 the image is shorter than the application start
//   3 the image is larger than the device allows
//   4 the upload failed
//   5 the descriptor's values bound no usable area (an empty area, one larger than maxImageSize
//     or than 65535 blocks, a checksum word not wholly inside it)
//   6 a socket error (announcement port in use, a failing wait or receive)
//   7 no valid device hardware address was given to `start` (set by the service; no updater)
//
// When the updater's thread cannot be made the state stays 9 (the failure is logged).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/client/impl/firmware/firmware_updater.h"
#include "app/client/impl/firmware/progress_reporter.h"

namespace tarvo {

struct FirmwareState {
  static constexpr std::int32_t waiting = 1;
  static constexpr std::int32_t deviceFound = 2;
  static constexpr std::int32_t uploadStarts = 3;
  static constexpr std::int32_t transfer = 4;
  static constexpr std::int32_t completed = 5;
  static constexpr std::int32_t failed = 6;
  static constexpr std::int32_t aborted = 7;
  static constexpr std::int32_t imageNotUsable = 8;
  static constexpr std::int32_t requested = 9;
  static constexpr std::int32_t notNewer = 10;
};

struct FirmwareFailure {
  static constexpr std::int32_t descriptorUnreadable = 1;
  static constexpr std::int32_t imageTooShort = 2;
  static constexpr std::int32_t imageTooLarge = 3;
  static constexpr std::int32_t uploadFailed = 4;
  static constexpr std::int32_t descriptorOutOfBounds = 5;
  static constexpr std::int32_t socketError = 6;
  static constexpr std::int32_t noDeviceAddress = 7;
};

// Whether a state means that the service is starting or its updater runs.
constexpr bool firmwareStateRunning(std::int32_t state) {
  return state == FirmwareState::requested || state == FirmwareState::waiting ||
         state == FirmwareState::deviceFound || state == FirmwareState::uploadStarts ||
         state == FirmwareState::transfer;
}

class FirmwareUpdaterService : public IProgressReporter,
                               public std::enable_shared_from_this<FirmwareUpdaterService> {
 public:
  // The process-wide service, made on first use (state, progress and total 0).
  static std::shared_ptr<FirmwareUpdaterService> instance();

  // Tests own instances with their own ports; the library uses `instance` only. An instance
  // must be held by a shared pointer before `start`.
  explicit FirmwareUpdaterService(FirmwareUpdaterOptions options = {});
  ~FirmwareUpdaterService() override;
  FirmwareUpdaterService(const FirmwareUpdaterService&) = delete;
  FirmwareUpdaterService& operator=(const FirmwareUpdaterService&) = delete;

  // Resets progress and total to 0 and the state to 9, stops the current updater (waiting for
  // it), reads the image file and starts a new updater for the device with hardware address
  // `macAddress`. False when the address is not valid (state 6, reason 7), the file cannot be
  // read (state 8) or the thread could not be made (state stays 9).
  bool start(const std::string& imagePath, const std::string& macAddress);
  // Stops the current updater, if any, and waits for it; the web UI's "abort".
  void stop();
  // Sets the state; progress to value1 when above 0, total to value2 when above 0.
  void report(std::int32_t state, std::int32_t value1, std::int32_t value2) override;

  std::int32_t state() const { return state_.load(); }
  std::int32_t progress() const { return progress_.load(); }
  std::int32_t total() const { return total_.load(); }
  // The current or last updater (empty before the first start).
  std::shared_ptr<FirmwareUpdater> updater() const;

 private:
  void stopUpdater();

  FirmwareUpdaterOptions options_;
  std::mutex startMutex_;  // one start or stop at a time
  mutable std::mutex updaterMutex_;
  std::shared_ptr<FirmwareUpdater> updater_;
  std::atomic<std::int32_t> progress_{0};
  std::atomic<std::int32_t> total_{0};
  std::atomic<std::int32_t> state_{0};
  std::shared_ptr<std::vector<std::uint8_t>> image_;
};

}  // namespace tarvo
