// Setpoint files on random bytes: the reader and the load dialog's checks (the accepted file's
// scaled values, the checked lines' write lists and a write-and-compare run against a device
// that answers from the same bytes). No crash; nothing is sent that is not a number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/message_sink.h"
#include "core/setpoint_file.h"

namespace {

class Quiet : public brannic::MessageSink {
 public:
  void show(brannic::MessageKind, const QString&) override {}
};

class Device : public brannic::SetpointWriteHost {
 public:
  explicit Device(const QStringList& lines) : lines_(lines) {}
  QString SendValue(int, int, int) override { return lines_.value(calls_++ % (lines_.size() + 1)); }
  bool CollectValueStrings(QStringList& strings, int& errors) override {
    strings = lines_.mid(0, 2);
    errors = static_cast<int>(lines_.size() % 5);
    return lines_.size() % 7 != 0;
  }
  void StopLog() override {}
  void EventLog(const QString&) override {}
  void Progress(int, const QString&) override {}
  void Category(int, const QString&, Colour) override {}

 private:
  QStringList lines_;
  int calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Quiet quiet;
  brannic::setMessageSink(&quiet);
  const QStringList lines = brannic::SplitTextLines(
      QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  const brannic::LoadedSetpointFile loaded = brannic::ReadSetpointLines(lines);
  if (loaded.accepted !=
      (lines.size() >= 4 && brannic::GetListField(lines[3], 0) == "SetpointName"))
    std::abort();
  if (!loaded.accepted) return 0;
  for (const QString& line : loaded.lines) {
    try {
      brannic::FormatScaledValue(line, brannic::GetListField(line, 2));
    } catch (const brannic::ConversionError&) {
    }
  }
  QStringList adr, names;
  brannic::PrepareWriteLists(loaded.lines, std::vector<bool>(loaded.lines.size(), true), adr,
                             names);
  Device device(lines);
  const QStringList map = {"10=100", "11=101", "12=-1"};
  const brannic::SetpointWriteResult r =
      brannic::RunSetpointWrite(device, adr, names, map, [&] { return map; });
  if (r.ErrorCount > adr.size() || (adr.isEmpty() && !r.lines.isEmpty())) std::abort();
  return 0;
}
