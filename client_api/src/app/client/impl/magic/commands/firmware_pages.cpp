/*
 * Compares the firmware image in a device bundle with the version a device reports, and drives the
 * upload of a newer one. The check and start requests each build a fresh helper for the request's
 * "host", which reads the bundle's version and compares it piece by piece; starting thus repeats
 * the comparison and does not depend on an earlier check. The start request hands the image path
 * and MAC address to the updater service, or reports to it why nothing is started. The poll
 * request asks that same service for its state, so the service is what links the separate
 * requests.
 */
#include "app/client/impl/magic/commands/firmware_pages.h"

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/client/impl/firmware/firmware_updater_service.h"
#include "app/client/impl/html_dd/html_dd_descriptor.h"
#include "app/client/impl/magic/commands/jsonp_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/magic/mime_types.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "util/util.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

std::mutex& sourceMutex() {
  static std::mutex mutex;
  return mutex;
}
// The reference may be used only while sourceMutex() is held; the reader below copies through it
// and the setter moves into it.
std::function<std::shared_ptr<FirmwareUpdaterService>()>& serviceSource() {
  static std::function<std::shared_ptr<FirmwareUpdaterService>()> source;
  return source;
}

std::shared_ptr<FirmwareUpdaterService> firmwareService() {
  std::function<std::shared_ptr<FirmwareUpdaterService>()> source;
  {
    const std::lock_guard<std::mutex> guard(sourceMutex());
    // A copy is taken so that the source runs outside the lock. The shared pointer it returns
    // keeps the service alive for the whole request, even when the source is replaced meanwhile.
    source = serviceSource();
  }
  return source ? source() : FirmwareUpdaterService::instance();
}

// An optional sign, then decimal digits only, within 32 bits.
std::int32_t versionPiece(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Catches both an empty piece and a lone "+" or "-", since the sign has already been stepped
  // over.
  if (i == text.size()) throw std::invalid_argument(text);
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw std::invalid_argument(text);
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so the value can never outgrow long long however long the text is.
    // The bound is one above INT_MAX to let "-2147483648" through; "2147483648" without a minus
    // passes here too and is rejected after the loop.
    if (value > static_cast<long long>(INT_MAX) + 1) throw std::out_of_range(text);
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) throw std::out_of_range(text);
  return static_cast<std::int32_t>(value);
}

}  // namespace

void setFirmwareServiceSourceForTesting(
    std::function<std::shared_ptr<FirmwareUpdaterService>()> source) {
  const std::lock_guard<std::mutex> guard(sourceMutex());
  serviceSource() = std::move(source);
}

HtmlDdFirmwareUpdate::HtmlDdFirmwareUpdate(std::string host) : host_(std::move(host)) {}

bool HtmlDdFirmwareUpdate::getFirmwareDir(std::string& path) const {
  const auto descriptor = createHtmlDeviceDriverDescriptor("ignore://" + host_, std::string());
  std::string base;
  // On failure `path` is left untouched, so callers must look at the result before using it.
  if (!descriptor ||
      !CommonEnvironment::instance()->getUserDataDir(base, Configuration::dataDirName())) {
    return false;
  }
  return descriptor->getFirmwareDir(base, path);
}

bool HtmlDdFirmwareUpdate::getFirmwareImagePath(std::string& path) const {
  std::string dir;
  if (!getFirmwareDir(dir)) return false;
  // Only builds the path. Whether the image exists is tested in getAvailableVersion, which the
  // start request calls first.
  path = dir + "/firmware.bin";
  return true;
}

bool HtmlDdFirmwareUpdate::getAvailableVersion(std::string& version) {
  // Only a successful read is remembered. Later calls on this object then return the same text
  // even if the file changes, while a failed lookup is tried again.
  if (!versionRead_) {
    std::string dir;
    if (!getFirmwareDir(dir)) return false;
    std::error_code ec;
    const std::string versionFile = dir + "/version.txt";
    // Both files are required, so a version without its image is not offered. The error_code
    // overloads make a file system error count as a missing file instead of throwing.
    if (std::filesystem::exists(versionFile, ec) &&
        std::filesystem::exists(dir + "/firmware.bin", ec)) {
      std::ifstream in(versionFile, std::ios::binary);
      if (in) {
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        availableVersion_ = trimChars(text, " \t\r\n");
        versionRead_ = true;
        TLOG(trace) << "Got firmware version in html dd: " << availableVersion_;
      }
    }
  }
  version = availableVersion_;
  return versionRead_;
}

int HtmlDdFirmwareUpdate::compareVersions(const std::string& a, const std::string& b) {
  std::vector<std::string> left;
  std::vector<std::string> right;
  splitString(a, ".", left);
  splitString(b, ".", right);
  while (left.size() < right.size()) left.push_back("0");
  while (right.size() < left.size()) right.push_back("0");
  // Pieces are compared as numbers: "1.10" against "1.9" gives 1, because 10 is greater than 9,
  // and "1.2" against "1.2.0" gives 0 after padding. The equal lengths made above keep both
  // indexes in range. The first difference decides and later pieces are not parsed, so "2.x"
  // against "1.0" gives 1 without throwing.
  for (std::size_t i = 0; i < left.size(); ++i) {
    const std::int32_t x = versionPiece(left[i]);
    const std::int32_t y = versionPiece(right[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool HtmlDdFirmwareUpdate::checkForUpdate(const std::string& current) {
  std::string available;
  const bool have = getAvailableVersion(available);
  try {
    // The comparison runs only when a version was read. Both exception types of versionPiece
    // derive from std::exception, so a malformed version on either side ends in the handler below
    // as "no update" and does not leave this method.
    if (have && compareVersions(available, current) == 1) {
      TLOG(info) << "New firmware " << available << " available (newer than " << current << ")";
      return true;
    }
  } catch (const std::exception&) {
    TLOG(warn) << "Could not compare html dd firmware version '" << available
               << "' with installed verrsion '" << current << "'";
    return false;
  }
  TLOG(trace) << "Available firmware " << available << " is not newer than current version "
              << current;
  return false;
}

CheckForUpdateJsonp::CheckForUpdateJsonp()
    : MagicCommand("/check_for_update_jsonp", "Returns json object with info about update status",
                   "check_for_update_jsonp.tpt", true) {
  requiredParameters_.push_back("currentVersion");
  requiredParameters_.push_back("host");
}

bool CheckForUpdateJsonp::execute(MagicContext& ctx) {
  if (!checkParameters(ctx)) return true;
  MagicVariables& vars = ctx.variables();
  HtmlDdFirmwareUpdate update(vars.get("host"));
  const bool newer = update.checkForUpdate(vars.get("currentVersion"));
  std::string available;
  // The bundle may have no usable version; the page then gets an empty "new_version" beside
  // "should_update" false.
  if (!update.getAvailableVersion(available)) available.clear();
  vars.set("check_ok", "true");
  vars.set("should_update", newer ? "true" : "false");
  vars.set("new_version", available);
  // The skin's JSON templates write texts through these (the engine has no JSON escape).
  vars.set("_new_version_json", jsonStringContent(available));
  vars.get("callback");
  renderTemplate(ctx);
  ctx.setMimeType(kJsonpMimeType);
  return true;
}

PerformFirmwareUpdateCommand::PerformFirmwareUpdateCommand()
    : MagicCommand("/perform_firmware_update", "Perform firmware update",
                   "perform_firmware_update.tpt", true) {
  requiredParameters_.push_back("currentVersion");
  requiredParameters_.push_back("host");
  requiredParameters_.push_back("macAddr");
}

bool PerformFirmwareUpdateCommand::execute(MagicContext& ctx) {
  if (!checkParameters(ctx)) return true;
  MagicVariables& vars = ctx.variables();
  vars.get("newVersion");
  HtmlDdFirmwareUpdate update(vars.get("host"));
  const std::shared_ptr<FirmwareUpdaterService> service = firmwareService();
  if (update.checkForUpdate(vars.get("currentVersion"))) {
    std::string version;
    std::string image;
    // The version comes from the object's memory of the first read, so "newVersion" names exactly
    // the version that was just compared.
    if (update.getAvailableVersion(version) && update.getFirmwareImagePath(image)) {
      vars.set("newVersion", version);
      service->start(image, vars.get("macAddr"));
    } else {
      service->report(FirmwareState::imageNotUsable, 0, 0);
    }
  } else {
    // A refusal goes to the service and not into this page's variables.
    service->report(FirmwareState::notNewer, 0, 0);
  }
  return renderTemplate(ctx);
}

PollUpdateStatusJsonp::PollUpdateStatusJsonp()
    : MagicCommand("/poll_update_status_jsonp",
                   "Returns json object with info about in-progress firmware update",
                   "poll_update_status_jsonp.tpt", true) {}

bool PollUpdateStatusJsonp::execute(MagicContext& ctx) {
  MagicVariables& vars = ctx.variables();
  const std::shared_ptr<FirmwareUpdaterService> service = firmwareService();
  std::string action;
  // Done before the state is read, so an abort request is answered with what the service says
  // after stop() has returned.
  if (vars.getIfPresent("action", action) && action == "abort") service->stop();
  // Read once and used twice, so "update_active" and "state" always agree within one answer.
  // Progress and total come from separate calls and may belong to a slightly later moment.
  const std::int32_t state = service->state();
  vars.set("update_active", firmwareStateRunning(state) ? "true" : "false");
  vars.set("state", std::to_string(state));
  vars.set("progress", std::to_string(service->progress()));
  vars.set("max", std::to_string(service->total()));
  vars.get("callback");
  renderTemplate(ctx);
  ctx.setMimeType(kJsonpMimeType);
  return true;
}

}  // namespace tarvo
