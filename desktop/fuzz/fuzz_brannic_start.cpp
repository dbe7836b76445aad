// The main window's readers of outside input on random bytes: the command line walker (the
// bytes split into arguments at NUL, warnings recorded) and the profile's device part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/command_line.h"
#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/modbus_devices.h"

namespace {

// Stands in for the real message display and only counts, so that walk() can compare the number of
// warnings with the result code.
class CountingSink : public brannic::MessageSink {
 public:
  void show(brannic::MessageKind, const QString&) override { ++shown; }
  int shown = 0;
};

// The sink lives on this stack frame, so it is taken out again with nullptr before the function
// returns. The aborts are the properties under test.
void walk(const QByteArray& bytes) {
  CountingSink sink;
  brannic::setMessageSink(&sink);
  QStringList arguments;
  // Latin-1 turns each byte into one character, so no input is lost in decoding. The bytes
  // "-lang", NUL, "de" become two arguments, and an empty input becomes one empty argument.
  for (const QByteArray& part : bytes.split('\0')) arguments << QString::fromLatin1(part);
  brannic::TCommandLineParameters p;
  int inits = 0;
  brannic::CommandLineActions actions;
  actions.devid = [&](const QString& id) {
    ++inits;
    if (id.size() != 12) std::abort();
  };
  const int result = brannic::WalkCommandLine(arguments, p, actions);
  brannic::setMessageSink(nullptr);
  if (result != 0 && result != -1) std::abort();
  if (sink.shown != (result == -1 ? 1 : 0)) std::abort();  // one warning per bad value
  // Checked after a failed walk too: a value accepted before the bad one stays in p.
  if (!p.devid.isEmpty() && p.devid.size() != 12) std::abort();
  for (const QChar c : p.devid)
    if (!c.isDigit() && c != '-') std::abort();
  if (!p.jwt.isEmpty() && p.jwt.trimmed().isEmpty()) std::abort();
}

void profile(const QByteArray& bytes) {
  brannic::IniFile ini;
  ini.loadFromBytes(bytes);
  brannic::TModbusProfile panel;
  panel.SetMpanelWorkingpath(QStringLiteral("/fuzz/"));
  panel.InitQuestionStringlistStructures(ini);
  int lists = 0;
  for (int i = 0; i < panel.FMDeviceList.Count(); ++i) {
    const brannic::TMDevice* d = panel.FMDeviceList.GetDevice(i);
    if (!d->Name.contains(QLatin1String("Device"))) std::abort();
    if (d->ReadListText.size() != static_cast<std::size_t>(d->ReadList.size())) std::abort();
    for (const QString& list : d->ReadList + d->WriteList)
      if (!list.endsWith(';')) std::abort();
    // Only enabled devices add their read lists to CycleReadList, hence the sum leaves the others
    // out.
    if (d->Enabled) lists += static_cast<int>(d->ReadList.size());
    const int id = panel.GetModbusIDFromDeviceName(d->Name);
    (void)id;
  }
  if (panel.CycleReadList.size() != lists) std::abort();
}

}  // namespace

// The lowest bit of the first byte picks the target: 0x01 goes to walk(), 0x02 to profile(). The
// rest is the payload, which may be empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  if (data[0] & 1)
    walk(bytes);
  else
    profile(bytes);
  return 0;
}
