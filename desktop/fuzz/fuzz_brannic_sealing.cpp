// The readers of the sealing helpers' output on random bytes: the sealed text lies inside the
// output, the unsealed password holds only the codes 32 to 127.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/sealing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString output =
      QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString sealed = brannic::ParseSealOutput(output);
  if (!sealed.isEmpty() && !output.contains(sealed)) std::abort();
  if (sealed.contains(QLatin1String(",#END"))) std::abort();
  const QString password = brannic::ParseUnsealOutput(output);
  for (const QChar c : password)
    if (c.unicode() < 32 || c.unicode() > 127) std::abort();
  if (!password.isEmpty() && !output.endsWith(password)) std::abort();
  return 0;
}
