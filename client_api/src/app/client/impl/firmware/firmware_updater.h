// One firmware update run on a thread of its own ("FirmwareUpdater"): it waits for the device
// to announce itself with a UDP datagram on the announcement port, reads the device's
// descriptor by TFTP, checks that the sender is the device the update was started for, cuts
// the application area out of the image, seals it with its checksum word and writes it to the
// device as "app.bin". Its states go to its reporter (see firmware_updater_service.h for the
// table of states and reasons).
//
// The update goes only to the device named at start: a sender counts only when the kernel's
// neighbour table (after the descriptor download, which makes the kernel resolve it) gives it
// that hardware address. Another sender is logged and the updater waits for the next
// announcement; nothing of the image is sent before that check and the descriptor's bounds
// have passed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/client/impl/firmware/mac_address.h"
#include "app/client/impl/firmware/progress_reporter.h"

namespace tarvo {

class TarvoBasicThread;
class TftpClient;

struct FirmwareUpdaterOptions {
  // Where the device's announcement arrives (on every IPv4 address); 0 takes a free port.
  std::uint16_t announcementPort = 22022;
  // The device's TFTP port.
  std::uint16_t serverPort = 69;
  // The wait of each TFTP attempt.
  int replyWaitMs = 1000;
  // Which hardware address a sender has; empty: the kernel's neighbour table.
  NeighbourLookup neighbourLookup;
};

// Passes only the TFTP client's progress reports (code 2) on, as updater state 4.
class TFtpProgressMapper : public IProgressReporter {
 public:
  explicit TFtpProgressMapper(std::shared_ptr<IProgressReporter> target)
      : target_(std::move(target)) {}
  void report(std::int32_t state, std::int32_t value1, std::int32_t value2) override;

 private:
  std::shared_ptr<IProgressReporter> target_;
};

class FirmwareUpdater : public IProgressReporter,
                        public std::enable_shared_from_this<FirmwareUpdater> {
 public:
  explicit FirmwareUpdater(FirmwareUpdaterOptions options = {});
  // Stops the run and waits for it.
  ~FirmwareUpdater() override;
  FirmwareUpdater(const FirmwareUpdater&) = delete;
  FirmwareUpdater& operator=(const FirmwareUpdater&) = delete;

  void setReporter(std::shared_ptr<IProgressReporter> reporter);
  // Starts the worker over the image (which must stay valid until the run has ended) for the
  // device with hardware address `macAddress`. False when the text is no unicast hardware
  // address (nothing starts, nothing is reported) or the thread could not be made (logged).
  // Must be called once; the owner holds the updater by a shared pointer.
  bool start(const std::uint8_t* imageData, std::uint32_t imageSize, const std::string& macAddress);
  // When running: asks the run to end (the announcement wait and a TFTP reply wait end at
  // once) and waits for the worker. Any thread but the worker's.
  void stop();
  // The worker's body.
  void run(const std::string& threadName);

  // Keeps the values and passes them to the reporter.
  void report(std::int32_t state, std::int32_t value1, std::int32_t value2) override;

  bool running() const { return running_.load(); }
  // The port the announcement socket is bound to; 0 while it is not open.
  std::uint16_t announcementPort() const { return boundPort_.load(); }
  std::int32_t lastState() const { return lastState_.load(); }
  std::int32_t lastValue1() const { return lastValue1_.load(); }
  std::int32_t lastValue2() const { return lastValue2_.load(); }

 private:
  struct Io;
  enum class Outcome { done, nextAnnouncement };
  void runUpdate();
  Outcome serveDevice(const boost::asio::ip::address_v4& device);
  bool waitForAnnouncement(boost::asio::ip::address_v4& sender);
  bool isTheDevice(const boost::asio::ip::address_v4& sender, bool& known) const;
  void wakeWorker();
  void finish(std::int32_t state, std::int32_t value1);

  FirmwareUpdaterOptions options_;
  std::unique_ptr<Io> io_;
  std::shared_ptr<TarvoBasicThread> worker_;
  std::atomic<bool> running_{false};
  std::atomic<bool> abortRequested_{false};
  const std::uint8_t* imageData_ = nullptr;
  std::uint32_t imageSize_ = 0;
  MacAddress device_{};
  std::shared_ptr<IProgressReporter> reporter_;
  std::atomic<std::int32_t> lastState_{-1};
  std::atomic<std::int32_t> lastValue1_{-1};
  std::atomic<std::int32_t> lastValue2_{-1};
  std::atomic<std::uint16_t> boundPort_{0};
  // Guards `tftp_` between the worker (which replaces it) and `stop` (which aborts it).
  std::mutex tftpMutex_;
  std::unique_ptr<TftpClient> tftp_;
};

}  // namespace tarvo
