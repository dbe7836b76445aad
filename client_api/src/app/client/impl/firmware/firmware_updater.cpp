/*
 * Runs one update as a sequence on a worker thread: wait for a datagram, download a descriptor,
 * match the sender's hardware address, test the bounds, upload the area. start launches run, which
 * wraps runUpdate; that loops over waitForAnnouncement and serveDevice until an outcome is final.
 * stop, called from another thread, works through the atomic abort flag, an eventfd that wakes the
 * poll, and the TFTP client, which both threads reach under tftpMutex_. run releases the client
 * and the socket before it clears running_.
 */
#include "app/client/impl/firmware/firmware_updater.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include "app/client/impl/firmware/firmware_image.h"
#include "app/client/impl/firmware/firmware_updater_service.h"
#include "app/client/impl/firmware/tftp_client.h"
#include "base/log.h"
#include "base/tarvothreadbasic.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

constexpr std::size_t kDescriptorBufferSize = 65536;

// Reads errno, so it has to follow the failed call directly, before a log line or clean-up can
// change it.
[[noreturn]] void throwErrno(const char* what) {
  throw boost::system::system_error(
      boost::system::error_code(errno, boost::system::system_category()), what);
}

}  // namespace

struct FirmwareUpdater::Io {
  asio::io_context context;
  udp::socket discovery{context};
  // Written by stop: ends the announcement wait at once.
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Io() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

void TFtpProgressMapper::report(std::int32_t state, std::int32_t value1, std::int32_t value2) {
  if (state == 2 && target_) target_->report(FirmwareState::transfer, value1, value2);
}

FirmwareUpdater::FirmwareUpdater(FirmwareUpdaterOptions options)
    : options_(std::move(options)), io_(std::make_unique<Io>()) {
  if (!options_.neighbourLookup) options_.neighbourLookup = kernelNeighbour;
}

FirmwareUpdater::~FirmwareUpdater() { stop(); }

void FirmwareUpdater::setReporter(std::shared_ptr<IProgressReporter> reporter) {
  reporter_ = std::move(reporter);
}

bool FirmwareUpdater::start(const std::uint8_t* imageData, std::uint32_t imageSize,
                            const std::string& macAddress) {
  // stop keeps the joined worker, so a second start is refused even after the run has ended.
  if (worker_) return false;
  if (!parseMacAddress(macAddress, device_)) {
    TLOG(error) << "Firmware update: '" << macAddress << "' is no device hardware address";
    return false;
  }
  abortRequested_ = false;
  // Set before the thread exists: the worker clears it at its end, and a later store here could
  // undo that.
  running_ = true;
  imageData_ = imageData;
  imageSize_ = imageSize;
  worker_ = std::make_shared<TarvoBasicThread>();
  if (!worker_->start("FirmwareUpdater", [this](const std::string& name) { run(name); })) {
    running_ = false;
    return false;
  }
  return true;
}

// Nothing reads the counter back, so after one write the descriptor stays readable and a wait that
// begins later ends at once too.
void FirmwareUpdater::wakeWorker() {
  if (io_->wakeFd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(io_->wakeFd, &one, sizeof(one));
}

void FirmwareUpdater::stop() {
  if (!worker_) return;
  if (running_) {
    // The flag is raised before the mutex is taken. serveDevice tests it under the same mutex
    // before making a client, so either it sees the request or the client is already there to
    // abort.
    abortRequested_ = true;
    wakeWorker();
    std::lock_guard<std::mutex> lock(tftpMutex_);
    if (tftp_) tftp_->abort();
  }
  // The lock has been released by now; the worker needs it to drop its client, so joining while
  // holding it would deadlock.
  worker_->join();
}

void FirmwareUpdater::report(std::int32_t state, std::int32_t value1, std::int32_t value2) {
  lastState_ = state;
  lastValue1_ = value1;
  lastValue2_ = value2;
  // The values are stored first, so a reporter that asks lastState sees the state it is being
  // told.
  if (reporter_) reporter_->report(state, value1, value2);
}

void FirmwareUpdater::finish(std::int32_t state, std::int32_t value1) { report(state, value1, -1); }

void FirmwareUpdater::run(const std::string& threadName) {
  try {
    runUpdate();
  } catch (const std::exception& error) {
    TLOG(error) << threadName << ": firmware update ended by a socket error: " << error.what();
    finish(FirmwareState::failed, FirmwareFailure::socketError);
  } catch (...) {
    TLOG(error) << threadName << ": firmware update ended by an unknown exception";
    finish(FirmwareState::failed, FirmwareFailure::socketError);
  }
  {
    // The client's progress mapper refers back to this updater.
    std::lock_guard<std::mutex> lock(tftpMutex_);
    tftp_.reset();
  }
  boost::system::error_code ignored;
  io_->discovery.close(ignored);
  boundPort_ = 0;
  // Cleared last, so once running() turns false the client is gone and the port released.
  running_ = false;
}

void FirmwareUpdater::runUpdate() {
  report(FirmwareState::waiting, -1, -1);
  boost::system::error_code error;
  io_->discovery.open(udp::v4(), error);
  if (error) throw boost::system::system_error(error, "open");
  io_->discovery.bind(udp::endpoint(address_v4::any(), options_.announcementPort), error);
  if (error) throw boost::system::system_error(error, "bind");
  boundPort_ = io_->discovery.local_endpoint(error).port();
  TLOG(info) << "Firmware update: waiting for the device on UDP port " << boundPort_.load();
  for (;;) {
    address_v4 sender;
    if (!waitForAnnouncement(sender)) {
      finish(FirmwareState::aborted, -1);
      return;
    }
    report(FirmwareState::deviceFound, -1, -1);
    if (serveDevice(sender) == Outcome::done) return;
    report(FirmwareState::waiting, -1, -1);
  }
}

bool FirmwareUpdater::waitForAnnouncement(address_v4& sender) {
  const int socket = io_->discovery.native_handle();
  for (;;) {
    if (abortRequested_) return false;
    pollfd fds[2] = {{socket, POLLIN, 0}, {io_->wakeFd, POLLIN, 0}};
    // Without a wake-up descriptor the flag is looked at every 10 ms.
    const int ready = io_->wakeFd >= 0 ? ::poll(fds, 2, -1) : ::poll(fds, 1, 10);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throwErrno("available");
    }
    // A wake-up or the 10 ms timeout lands here, and the top of the loop tests the flag.
    if ((fds[0].revents & POLLIN) == 0) continue;
    std::uint8_t content[1];  // any content; the rest of a longer datagram is dropped
    sockaddr_in from{};
    socklen_t fromSize = sizeof(from);
    // Linux can report a socket readable and then drop the datagram, for instance on a bad
    // checksum. MSG_DONTWAIT turns that into EAGAIN and another poll, where a blocking read would
    // not notice a stop request. An empty datagram returns 0 and counts as an announcement.
    const ssize_t received = ::recvfrom(socket, content, sizeof(content), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      throwErrno("receive");
    }
    sender = address_v4(ntohl(from.sin_addr.s_addr));
    TLOG(info) << "Firmware update: announcement from " << sender.to_string();
    return true;
  }
}

// `known` separates two kinds of false: no table entry leaves it false, another device's address
// makes it true. Before the download serveDevice lets the first go on and drops the second;
// afterwards it drops both.
bool FirmwareUpdater::isTheDevice(const address_v4& sender, bool& known) const {
  const std::optional<MacAddress> hardware = options_.neighbourLookup(sender);
  known = hardware.has_value();
  return known && *hardware == device_;
}

FirmwareUpdater::Outcome FirmwareUpdater::serveDevice(const address_v4& sender) {
  bool known = false;
  // A sender the table already knows by another address needs no exchange at all.
  if (!isTheDevice(sender, known) && known) {
    TLOG(warn) << "Firmware update: " << sender.to_string() << " is not the device "
               << macAddressText(device_) << "; ignored";
    return Outcome::nextAnnouncement;
  }
  // The worker alone replaces or resets `tftp_`, so it may use this plain pointer unlocked.
  // Holding the mutex through a transfer would keep stop from reaching abort.
  TftpClient* tftp = nullptr;
  {
    std::lock_guard<std::mutex> lock(tftpMutex_);
    if (abortRequested_) {
      finish(FirmwareState::aborted, -1);
      return Outcome::done;
    }
    tftp_ = std::make_unique<TftpClient>(io_->context, sender, options_.serverPort);
    tftp = tftp_.get();
  }
  tftp->setReporter(std::make_shared<TFtpProgressMapper>(shared_from_this()));
  tftp->setReplyWait(options_.replyWaitMs);
  tftp->setAbortFlag(&abortRequested_);

  // Zeroed, so nothing of an earlier file can pass for a field.
  std::vector<std::uint8_t> buffer(kDescriptorBufferSize, 0);
  std::size_t length = 0;
  DescriptorKind kind = DescriptorKind::system;
  bool read = tftp->download(descriptorFileName(kind), buffer.data(), buffer.size(), length);
  if (!read && !abortRequested_) {
    kind = DescriptorKind::bootdata;
    std::fill(buffer.begin(), buffer.end(), 0);
    read = tftp->download(descriptorFileName(kind), buffer.data(), buffer.size(), length);
  }
  // Tested before the other outcomes, since a download cut short by stop would otherwise be
  // reported as a failure.
  if (abortRequested_) {
    finish(FirmwareState::aborted, -1);
    return Outcome::done;
  }
  // The exchange made the kernel resolve the sender's hardware address.
  if (!isTheDevice(sender, known)) {
    TLOG(warn) << "Firmware update: " << sender.to_string() << " is not the device "
               << macAddressText(device_) << (known ? "" : " (no hardware address known)")
               << "; ignored";
    std::lock_guard<std::mutex> lock(tftpMutex_);
    tftp_.reset();
    return Outcome::nextAnnouncement;
  }
  // Judged after the address check, so a stranger that serves no descriptor does not end the
  // update.
  if (!read) {
    TLOG(error) << "Firmware update: no descriptor could be read from " << sender.to_string();
    finish(FirmwareState::failed, FirmwareFailure::descriptorUnreadable);
    return Outcome::done;
  }
  FirmwareDescriptor descriptor;
  // `length` is the received size; passing the buffer's 65536 would let padding zeros count as
  // fields.
  if (!readDescriptor(kind, buffer.data(), length, descriptor)) {
    TLOG(error) << "Firmware update: " << descriptorFileName(kind) << " of " << length
                << " bytes is shorter than its fields";
    finish(FirmwareState::failed, FirmwareFailure::descriptorUnreadable);
    return Outcome::done;
  }
  std::string why;
  if (!descriptorBoundsArea(descriptor, why)) {
    TLOG(error) << "Firmware update: " << descriptorFileName(kind) << " refused: " << why;
    finish(FirmwareState::failed, FirmwareFailure::descriptorOutOfBounds);
    return Outcome::done;
  }
  if (imageSize_ > descriptor.maxImageSize) {
    TLOG(error) << "Firmware update: the image of " << imageSize_
                << " bytes is larger than the device allows (" << descriptor.maxImageSize << ")";
    finish(FirmwareState::failed, FirmwareFailure::imageTooLarge);
    return Outcome::done;
  }
  // An image of 20000 bytes with the application at 24576 is refused here; buildApplicationArea
  // alone would return 0xFF fill with a checksum.
  if (imageSize_ < descriptor.appStart) {
    TLOG(error) << "Firmware update: the image of " << imageSize_
                << " bytes ends before the application start " << descriptor.appStart;
    finish(FirmwareState::failed, FirmwareFailure::imageTooShort);
    return Outcome::done;
  }
  std::vector<std::uint8_t> area = buildApplicationArea(descriptor, imageData_, imageSize_);
  // Fits the signed type: the bounds check caps the area at 65535 * 512 = 33553920 bytes.
  report(FirmwareState::uploadStarts, 0, static_cast<std::int32_t>(area.size()));
  if (abortRequested_) {
    finish(FirmwareState::aborted, -1);
    return Outcome::done;
  }
  const bool sent = tftp->upload(area.data(), static_cast<std::uint32_t>(area.size()), "app.bin");
  // The result is looked at before the flag: an upload that finished is reported as completed even
  // when a stop came in meanwhile.
  if (sent) {
    TLOG(info) << "Firmware update: " << area.size() << " bytes sent to " << sender.to_string();
    finish(FirmwareState::completed, -1);
  } else if (abortRequested_) {
    finish(FirmwareState::aborted, -1);
  } else {
    TLOG(error) << "Firmware update: the upload to " << sender.to_string() << " failed";
    finish(FirmwareState::failed, FirmwareFailure::uploadFailed);
  }
  return Outcome::done;
}

}  // namespace tarvo
