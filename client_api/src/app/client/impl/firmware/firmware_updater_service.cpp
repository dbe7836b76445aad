#include "app/client/impl/firmware/firmware_updater_service.h"

#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "base/log.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

// The whole file; false when it cannot be opened or read, or does not fit a 32-bit size.
bool readImage(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad() && out.size() <= std::numeric_limits<std::uint32_t>::max();
}

// The updater's reporter: passes reports to the service while it exists, so the updater, which
// the service owns, does not keep the service alive.
class ServiceReporter : public IProgressReporter {
 public:
  explicit ServiceReporter(std::weak_ptr<FirmwareUpdaterService> service)
      : service_(std::move(service)) {}
  void report(std::int32_t state, std::int32_t value1, std::int32_t value2) override {
    if (const auto service = service_.lock()) service->report(state, value1, value2);
  }

 private:
  std::weak_ptr<FirmwareUpdaterService> service_;
};

}  // namespace

std::shared_ptr<FirmwareUpdaterService> FirmwareUpdaterService::instance() {
  static std::mutex lock;
  static std::shared_ptr<FirmwareUpdaterService>* service = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  // Kept for the rest of the process (never destroyed at exit, so no thread is joined then).
  if (service == nullptr) {
    service =
        new std::shared_ptr<FirmwareUpdaterService>(std::make_shared<FirmwareUpdaterService>());
  }
  return *service;
}

FirmwareUpdaterService::FirmwareUpdaterService(FirmwareUpdaterOptions options)
    : options_(std::move(options)) {}

FirmwareUpdaterService::~FirmwareUpdaterService() { stopUpdater(); }

std::shared_ptr<FirmwareUpdater> FirmwareUpdaterService::updater() const {
  std::lock_guard<std::mutex> lock(updaterMutex_);
  return updater_;
}

void FirmwareUpdaterService::stopUpdater() {
  std::shared_ptr<FirmwareUpdater> current = updater();
  if (!current) return;
  current->stop();
}

bool FirmwareUpdaterService::start(const std::string& imagePath, const std::string& macAddress) {
  std::lock_guard<std::mutex> guard(startMutex_);
  progress_ = 0;
  total_ = 0;
  state_ = FirmwareState::requested;
  stopUpdater();
  MacAddress device{};
  if (!parseMacAddress(macAddress, device)) {
    TLOG(error) << "Firmware update not started: '" << macAddress
                << "' is no device hardware address";
    report(FirmwareState::failed, FirmwareFailure::noDeviceAddress, -1);
    return false;
  }
  auto image = std::make_shared<std::vector<std::uint8_t>>();
  if (!readImage(imagePath, *image)) {
    TLOG(error) << "Firmware update not started: cannot read the image " << imagePath;
    state_ = FirmwareState::imageNotUsable;
    return false;
  }
  auto next = std::make_shared<FirmwareUpdater>(options_);
  {
    std::lock_guard<std::mutex> lock(updaterMutex_);
    updater_ = next;
  }
  image_ = std::move(image);  // the previous updater, which read the old image, has ended
  next->setReporter(std::make_shared<ServiceReporter>(weak_from_this()));
  TLOG(info) << "Firmware update of " << image_->size() << " bytes for " << macAddressText(device)
             << " starts";
  return next->start(image_->data(), static_cast<std::uint32_t>(image_->size()), macAddress);
}

void FirmwareUpdaterService::stop() {
  std::lock_guard<std::mutex> guard(startMutex_);
  stopUpdater();
}

void FirmwareUpdaterService::report(std::int32_t state, std::int32_t value1, std::int32_t value2) {
  if (value1 > 0) progress_ = value1;
  if (value2 > 0) total_ = value2;
  state_ = state;
}

}  // namespace tarvo
