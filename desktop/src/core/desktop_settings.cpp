/*
 * Builds the settings by starting from the member defaults and laying the values of the ini
 * section over them. Each read passes the current default as the fallback or tests the text first,
 * so a missing key leaves its member as it was. The timeouts are checked after reading, because a
 * number that parses can still be useless as a deadline.
 */
#include "core/desktop_settings.h"

#include <QDir>

#include "core/ini_file.h"
#include "core/program_folder.h"

namespace brannic {

DesktopSettings DesktopSettings::read(const IniFile& ini) {
  DesktopSettings s;
  const QString section = QString::fromLatin1(kSection);
  s.portalHost = ini.readString(section, QStringLiteral("PortalHost"), s.portalHost).trimmed();
  s.portalPort = ini.readInteger(section, QStringLiteral("PortalPort"), s.portalPort);
  s.portalCaFile = ini.readString(section, QStringLiteral("PortalCaFile")).trimmed();
  // The empty path is left alone, since it selects the system roots; joined to the program folder
  // it would no longer be empty.
  if (!s.portalCaFile.isEmpty() && QDir::isRelativePath(s.portalCaFile))
    s.portalCaFile = programPath(s.portalCaFile);
  s.portalConnectTimeoutMs =
      ini.readInteger(section, QStringLiteral("PortalConnectTimeout"), s.portalConnectTimeoutMs);
  s.portalTotalTimeoutMs =
      ini.readInteger(section, QStringLiteral("PortalTotalTimeout"), s.portalTotalTimeoutMs);
  bool ok = false;
  // Parsed as 64 bits so that a number too large for the member is noticed: 4294967296 parses but
  // fails the range test, and the default stays.
  const qulonglong ping =
      ini.readString(section, QStringLiteral("PingNumber")).trimmed().toULongLong(&ok);
  if (ok && ping <= 0xFFFFFFFFull) s.pingNumber = static_cast<std::uint32_t>(ping);
  const QString gateways = ini.readString(section, QStringLiteral("GatewayItemNumbers"));
  // A list in the file replaces the default numbers as a whole and is not added to them; a blank
  // value keeps them.
  if (!gateways.trimmed().isEmpty()) {
    s.gatewayItemNumbers.clear();
    for (const QString& item : gateways.split(';', Qt::SkipEmptyParts))
      s.gatewayItemNumbers << item.trimmed();
  }
  s.zunt8ItemNumber =
      ini.readString(section, QStringLiteral("Zunt8ItemNumber"), s.zunt8ItemNumber).trimmed();
  s.deviceDomain =
      ini.readString(section, QStringLiteral("DeviceDomain"), s.deviceDomain).trimmed();
  s.streamChunkTimeoutMs =
      ini.readInteger(section, QStringLiteral("StreamChunkTimeout"), s.streamChunkTimeoutMs);
  s.storedPasswordSentinel =
      ini.readString(section, QStringLiteral("StoredPasswordSentinel"), s.storedPasswordSentinel);
  s.helperTimeoutMs = ini.readInteger(section, QStringLiteral("HelperTimeout"), s.helperTimeoutMs);
  // Zero and negative timeouts fall back to the same numbers as the member defaults, so the two
  // places must be changed together.
  if (s.helperTimeoutMs <= 0) s.helperTimeoutMs = 5000;
  if (s.portalConnectTimeoutMs <= 0) s.portalConnectTimeoutMs = 10000;
  if (s.portalTotalTimeoutMs <= 0) s.portalTotalTimeoutMs = 30000;
  if (s.streamChunkTimeoutMs <= 0) s.streamChunkTimeoutMs = 2000;
  s.setpointCollectTimeoutMs = ini.readInteger(section, QStringLiteral("SetpointCollectTimeout"),
                                               s.setpointCollectTimeoutMs);
  if (s.setpointCollectTimeoutMs <= 0) s.setpointCollectTimeoutMs = 30000;
  return s;
}

}  // namespace brannic
