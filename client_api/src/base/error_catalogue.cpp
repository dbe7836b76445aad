/*
 * Turns numeric codes into names, notification numbers into internal error codes, and a progress
 * event into one line of text. The lookups are plain switches with a fallback for unlisted values,
 * and the progress text calls errorCodeName for the kinds whose value is an error code. The only
 * state kept between calls is the per-thread ring behind unnamed codes, so no locking is needed.
 */
#include "base/error_catalogue.h"

#include <cstdio>
#include <sstream>

#include "base/nameutil.h"
#include "base/nsi.h"
#include "base/progress_event.h"

namespace tarvo {

const char* errorCodeName(int code) {
  switch (code) {
#define TARVO_ERROR_NAME_CASE(name, value) \
  case value:                              \
    return #name;
    // The list expands to one case per entry, so a name added there is picked up here, and a value
    // listed twice does not compile.
    TARVO_INTERNAL_ERROR_CODES(TARVO_ERROR_NAME_CASE)
#undef TARVO_ERROR_NAME_CASE
    default:
      break;
  }
  // Per thread, and a ring, so that a few unnamed values can be used in one expression.
  constexpr int kRing = 8;
  // The longest text, "UNKNOWN (-2147483648)", takes 22 bytes with its terminator, so 32 is enough
  // for a 32-bit int.
  thread_local char buffers[kRing][32];
  thread_local int nextBuffer = 0;
  char* buffer = buffers[nextBuffer];
  nextBuffer = (nextBuffer + 1) % kRing;
  std::snprintf(buffer, sizeof(buffers[0]), "UNKNOWN (%i)", code);
  return buffer;
}

const char* npErrorName(int code) {
  switch (code) {
    case NP_E_NOT_READY:
      return "NP_E_NOT_READY";
    case NP_E_NO_ACCESS:
      return "NP_E_NO_ACCESS";
    case NP_E_TOO_SMALL:
      return "NP_E_TOO_SMALL";
    case NP_E_TOO_LARGE:
      return "NP_E_TOO_LARGE";
    case NP_E_INV_QUERY_ID:
      return "NP_E_INV_QUERY_ID";
    case NP_E_RSP_TOO_LARGE:
      return "NP_E_RSP_TOO_LARGE";
    case NP_E_OUT_OF_RESOURCES:
      return "NP_E_OUT_OF_RESOURCES";
    case NP_E_SYSTEM_ERROR:
      return "NP_E_SYSTEM_ERROR";
    case NP_E_NO_QUERY_ID:
      return "NP_E_NO_QUERY_ID";
    default:
      return "UNKNOWN";
  }
}

int notifyCodeToErrorCode(unsigned notification, int defaultCode) {
  switch (notification) {
    case 0x8000:
      return LOCAL_MICRO_CONNECT_FAILED;
    case 0x8001:
      return UNKNOWN_SERVER;
    case 0x8002:
      return CANNOT_VERIFY_SERVER_CERTIFICATE;
    case 0x8003:
      return CANNOT_VERIFY_CLIENT_CERTIFICATE;
    case 0x8004:
      return ACCESS_DENIED;
    case 0x8005:
      return PROTOCOL_VERSION_CONFLICT;
    case 0x8006:
      return BAD_ID_IN_SERVER_CERTIFICATE;
    case 0x8007:
      return MICROSERVER_NOT_KNOWN;
    case 0x8008:
      return ENCRYPTION_MISMATCH;
    case 0x8009:
      return MICROSERVER_BUSY;
    case 0x800A:
      return UNSPECIFIED_ERROR;
    case 0x800B:
      return MICROSERVER_REATTACHING;
    case 0x800C:
      return SELF_SIGNED_NOT_ALLOWED;
    case 0x800D:
      return ACCESS_DENIED_BS;
    default:
      return defaultCode;
  }
}

std::string progressEventText(int kind, int value, const ProgressContext& context) {
  std::ostringstream out;
  out << context.nsi;
  if (!context.texts.empty()) {
    out << " [";
    for (std::size_t i = 0; i < context.texts.size(); ++i) {
      if (i != 0) out << ' ';
      // A null entry is skipped but its separator is already written: "a", null, "b" gives "[a
      // b]" with two spaces.
      if (context.texts[i] != nullptr) out << *context.texts[i];
    }
    out << ']';
  }
  // Here the kind itself is the percentage and `value` is ignored: kind 42 gives " Progress: 42%".
  if (kind >= 0 && kind <= 99) {
    out << " Progress: " << kind << '%';
  } else if (kind == 100) {
    out << " COMPLETED: " << errorCodeName(value);
  } else if (kind == 101) {
    out << " RETRANS, no: " << value;
  } else if (kind == 200) {
    out << " WARNING: " << errorCodeName(value);
  } else if (kind == 201) {
    out << " ABORT: " << errorCodeName(value);
  } else if (kind == -1) {
    out << " ERROR: " << errorCodeName(value);
  } else {
    // A kind outside the cases above, such as 102 or -2, is printed as a number, with `value`
    // still read as an error code.
    out << " PROGRESS: '" << kind << "': " << errorCodeName(value);
  }
  out << " (" << fileBaseName(context.sourceFile.c_str()) << ':' << context.sourceLine << ')';
  return out.str();
}

}  // namespace tarvo
