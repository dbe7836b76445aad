// The desktop program's readers of outside input on random bytes: the device reply readers
// (JsonToValue, getResponseStatus, getpingResponse) and the INI file reader, whose written form
// must read back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/ini_file.h"
#include "core/tarvo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  static brannic::TUTarvo tarvo{brannic::TarvoFunctions{}};
  const QString reply = QString::fromLatin1(bytes);
  tarvo.JsonToValue(reply);
  tarvo.getResponseStatus(reply);
  tarvo.getpingResponse(reply);

  brannic::IniFile ini;
  ini.loadFromBytes(bytes);
  for (const QString& section : ini.sections())
    for (const QString& key : ini.readSection(section)) ini.readString(section, key);
  ini.writeString(QStringLiteral("Fuzz"), QStringLiteral("Key"), QStringLiteral("v"));
  const QByteArray once = ini.toBytes();
  brannic::IniFile again;
  again.loadFromBytes(once);
  if (again.toBytes() != once) std::abort();  // the written form is stable
  return 0;
}
