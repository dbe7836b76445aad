/*
 * Keeps the hosts that were connected to in a text file, one per line with the newest last.
 * MagicHistory is the front: it registers its MagicHistoryImpl with the topic service, whose
 * connection notifications end in add. The file is read afresh for each query and rewritten when a
 * host is accepted, under the mutex of the implementation. registerHistoryHooks offers the list to
 * the client API through callbacks that fetch the instance when they are called.
 */
#include "app/client/impl/magic/history/magic_history.h"

#include <algorithm>
#include <fstream>

#include <boost/make_shared.hpp>

#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/magic/history/magic_history_impl.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "util/util.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// `text` without leading and trailing blanks and line ends.
std::string trimmed(const std::string& text) { return trimChars(text, " \t\r\n"); }

// The file holds one host per line, so a line feed inside a host would come back as two entries.
// The length is counted in bytes.
bool isRecordable(const std::string& host) {
  if (host.size() > MagicHistory::MAX_HOST_LENGTH) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

bool MagicHistory::historyFilePath(std::string& path) {
  std::string dir;
  if (!CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName())) {
    return false;
  }
  const std::string dataDir = dir + "/data";
  if (!CommonEnvironment::createDirectory(dataDir)) return false;
  path = dataDir + "/history.txt";
  return true;
}

// Takes no lock: both callers hold mutex_, which one thread must not lock twice. A line equal to
// excluded is left out, and of repeated lines the first one stays. When there is no path, hosts
// keeps its content.
void MagicHistoryImpl::read(std::vector<std::string>& hosts, const std::string& excluded) {
  std::string path;
  if (!MagicHistory::historyFilePath(path)) return;
  hosts.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line == excluded) continue;
    if (std::find(hosts.begin(), hosts.end(), line) != hosts.end()) continue;
    hosts.push_back(line);
  }
}

void MagicHistoryImpl::getAll(std::vector<std::string>& hosts) {
  const std::lock_guard<std::mutex> guard(mutex_);
  // Excluding the empty string drops blank lines.
  read(hosts, std::string());
}

bool MagicHistoryImpl::add(const std::string& host) {
  if (!isRecordable(host)) {
    TLOG(warn) << "Refused history host with a control character or over "
               << MagicHistory::MAX_HOST_LENGTH << " bytes";
    return false;
  }
  const std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> hosts;
  // Leaving the host out and appending it moves a known one to the end: a, b, c with a added
  // becomes b, c, a.
  read(hosts, host);
  hosts.push_back(host);
  if (hosts.size() > MagicHistory::MAX_HISTORY_ENTRIES) {
    // The oldest entries stand in front, so the surplus is cut there.
    hosts.erase(hosts.begin(),
                hosts.begin() +
                    static_cast<std::ptrdiff_t>(hosts.size() - MagicHistory::MAX_HISTORY_ENTRIES));
  }
  std::string path;
  if (!MagicHistory::historyFilePath(path)) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return true;
  for (const std::string& entry : hosts) {
    out << entry << "\n";
    out.flush();
  }
  return true;
}

void MagicHistoryImpl::onNotification(const std::string& topic, const std::string& data) {
  if (topic == kConnectedTopic) add(data);
}

MagicHistory::MagicHistory() : impl_(boost::make_shared<MagicHistoryImpl>()) {
  TarvoTopicService::instance()->addListener(MagicHistoryImpl::kConnectedTopic, impl_);
}

MagicHistory::~MagicHistory() {
  TarvoTopicService::instance()->removeListener(MagicHistoryImpl::kConnectedTopic, impl_);
}

void MagicHistory::init() { instance(); }

void MagicHistory::getAll(std::vector<std::string>& hosts) { impl_->getAll(hosts); }

// Appends the newest first without clearing hosts: from a, b, c a count of 2 gives c, b. A count
// above the size gives the whole list.
void MagicHistory::getRecent(std::vector<std::string>& hosts, std::size_t count) {
  std::vector<std::string> all;
  impl_->getAll(all);
  const std::size_t n = std::min(all.size(), count);
  for (std::size_t i = 0; i < n; ++i) hosts.push_back(all[all.size() - 1 - i]);
}

bool MagicHistory::add(const std::string& host) { return impl_->add(host); }

void registerHistoryHooks() {
  // Hooks a host or a test put in place first stay.
  if (!WebUiHooks::hasBrowsingHistoryInit()) {
    WebUiHooks::setBrowsingHistoryInit([] { MagicHistory::init(); });
  }
  if (WebUiHooks::hasRecentHostsProvider()) return;
  WebUiHooks::setRecentHostsProvider([](int count) {
    std::vector<std::string> hosts;
    // A negative count turned into size_t would be huge and ask for the whole history, so zero and
    // less give an empty list.
    if (count > 0) MagicHistory::instance()->getRecent(hosts, static_cast<std::size_t>(count));
    return hosts;
  });
}

}  // namespace tarvo
