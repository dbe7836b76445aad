// Values the program shares with the maker's devices and portal, and the deadlines of this
// implementation: section "Brannic" of the system file (keys in docs/DESIGN.md).
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

namespace brannic {

class IniFile;

struct DesktopSettings {
  static constexpr const char* kSection = "Brannic";

  QString portalHost = QStringLiteral("127.0.0.1");
  int portalPort = 4161;
  QString portalCaFile;  // empty: the system's trusted roots
  int portalConnectTimeoutMs = 10000;
  int portalTotalTimeoutMs = 30000;
  std::uint32_t pingNumber = 2718281828u;
  QStringList gatewayItemNumbers = {QStringLiteral("90141"), QStringLiteral("90142"),
                                    QStringLiteral("90143"), QStringLiteral("90144")};
  QString zunt8ItemNumber = QStringLiteral("90517");
  QString deviceDomain = QStringLiteral("devices.tarvo.test");
  int streamChunkTimeoutMs = 2000;
  // The text typed in the logon dialog's password box that stands for the stored password.
  QString storedPasswordSentinel = QStringLiteral("KXBeltown");
  // The bound of the wait for a sealing helper.
  int helperTimeoutMs = 5000;
  // The bound of the wait for two collected cycles (saving and loading setpoint files).
  int setpointCollectTimeoutMs = 30000;

  // Missing or unreadable keys keep the defaults above. A relative CA file is taken from the
  // program folder.
  static DesktopSettings read(const IniFile& systemFile);
};

}  // namespace brannic
