// Datalog and SD-card files are outside input: the datalog line reader (decoding, lines, fields,
// raw integers, scaled values) and the SD-card converter on random files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/datalog.h"
#include "core/graph_math.h"
#include "core/sd_card.h"

// Feeds the input, decoded and split into lines, to two consumers: the store with the scaling of
// three fixed graph points, then the SD-card converter. The first half only has to survive, while
// the converter's result is checked and a breach aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QStringList lines = brannic::SplitTextLines(brannic::DecodeDatalogText(bytes));
  static const brannic::GraphPoint points[] = {
      brannic::ParseGraphPoint(QStringLiteral("A;1;red;3;0;1;0;;;;;;1")),
      brannic::ParseGraphPoint(QStringLiteral("B;2;blue;5;-7;-2;200;;;;;;1")),
      brannic::ParseGraphPoint(QStringLiteral("C;3;1234;40;0;0;100;a,b;;;;;1"))};
  brannic::DatalogStore store;
  store.clear(3);
  std::uint32_t index = 0;
  for (const QString& line : lines) {
    // Ends the per-line work after indexes 0 to 4095; the converter below still gets all the
    // lines.
    if (index >= 4096) break;
    store.storeRawLine(index, brannic::SplitDatalogFields(line));
    for (const auto& point : points) {
      const double value = brannic::CalculateDatapointValue(point, line);
      brannic::ChannelNameWithValue(point.name, value, point.isBinary());
    }
    ++index;
  }
  QStringList out;
  const auto result = brannic::ConvertSdCardDatalog(lines, out);
  // Success means exactly kSdCardRecords + 1 lines with the header marker last; any other result
  // must leave no partial output.
  if (result == brannic::SdCardResult::Ok &&
      (out.size() != brannic::kSdCardRecords + 1 || out.back() != brannic::HeaderStartMarker()))
    std::abort();
  if (result != brannic::SdCardResult::Ok && !out.isEmpty()) std::abort();
  return 0;
}
