/*
 * Converts a peer kind and software version to and from the VERSION payload. The receiving
 * constructor accepts a short body without patch and suffix, whereas encode writes all the fields,
 * using the suffix kept beside the version.
 */
#include "comm/packet/payloadversion.h"

#include "base/log.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {
// The 14 bytes are kind (2), major (4), minor (4) and patch (4); a suffix of 3 characters makes
// the length 18 + 3 = 21.
constexpr std::size_t kFixedLength = Payload::kHeaderSize + 14;
}  // namespace

PayloadVersion::PayloadVersion(const PeerVersion& version)
    : Payload(PayloadType::VERSION, kFlagOptional, kFixedLength + version.version.suffix().size(),
              ENCODABLE),
      version_(version),
      suffix_(version.version.suffix()) {}

PayloadVersion::PayloadVersion(IBuffer& window) : Payload(PayloadType::VERSION, window) {
  std::uint16_t kind = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  // The mandatory part is 2 + 4 + 4 = 10 bytes; a shorter body leaves the payload undecoded.
  if (window.remaining() < 10 || !window.readU16(kind) || !window.readU32(major) ||
      !window.readU32(minor)) {
    TLOG(user1) << "Can't read Version";
    return;
  }
  std::uint32_t patch = 0;
  std::string suffix;
  // The suffix is read only after a complete patch, so a body of 10 bytes still decodes, with an
  // empty suffix.
  if (window.readU32(patch)) window.readRest(suffix);
  version_.kind = kind;
  version_.version = Version(major, minor, patch, suffix);
  // Re-encoding sends the suffix as it was received.
  suffix_ = std::move(suffix);
  state_ = DECODED;
}

bool PayloadVersion::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  const Version& v = version_.version;
  if (encodeHeader(out) && out.writeU16(static_cast<std::uint16_t>(version_.kind)) &&
      out.writeU32(v.major) && out.writeU32(v.minor) && out.writeU32(v.patch) &&
      out.writeString(suffix_)) {
    return true;
  }
  out.goBack(start);
  return false;
}

bool PayloadVersion::version(PeerVersion& version) const {
  version = version_;
  return true;
}

void PayloadVersion::print(std::ostream& out) const {
  printHeader(out, "VERSION");
  out << "Version      : " << version_ << '\n';
}

}  // namespace tarvo
