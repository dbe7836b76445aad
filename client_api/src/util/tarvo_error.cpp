/*
 * Turns the library's error values into boost error codes and readable texts. Codes made here
 * refer to one shared category object, whose message lookup uses the value as a table position.
 */
#include "util/tarvo_error.h"

namespace tarvo {

namespace {
// The order must follow tarvoerr::Value exactly, and a new value needs its text at the same
// position. Values 28 and 29 share one text, but both entries are needed: dropping one would shift
// the texts from 30 on.
const char* const kMessages[] = {
    "success",
    "failed",
    "stopped",
    "Invalid header",
    "Supplied buffer is too small to handle a full packet",
    "Packet too large",
    "Already sending",
    "Connection is closed",
    "Cannot create fallback handshake packet",
    "Handshake verification failed",
    "Could not connect to proxy",
    "Invalid packet received possibly because the socket was closed",
    "Connect Failed",
    "Rendezvous Connect Failed",
    "Invalid http response",
    "Could not parse json",
    "Device not found",
    "GSP not found",
    "Canceled",
    "Pre shared key has the wrong length",
    "Domain configuration not found",
    "Master secret has the wrong length",
    "Missing ClientPeer NSI",
    "Maximum number of retransmissions reached",
    "Microserver is busy",
    "access denied",
    "encryption mismatch",
    "operation not implemented",
    "failed initializing crypto context",
    "failed initializing crypto context",
    "Challenge failed",
    "Connection aborted",
    "Bad key id",
    "Bad key",
    "The client is missing required capabilities",
    "The device is missing required capabilities",
    "Device dows not support Psk connect",
};
constexpr int kMessageCount = static_cast<int>(sizeof kMessages / sizeof kMessages[0]);
}  // namespace

const char* TarvoError::name() const noexcept { return "Tarvo errors"; }

std::string TarvoError::message(int value) const {
  // The table has 37 entries, so 36 is the last value found; 37 gives "default error message 37"
  // and -1 gives "default error message -1".
  if (value >= 0 && value < kMessageCount) return kMessages[value];
  return "default error message " + std::to_string(value);
}

boost::system::error_code makeTarvoErrorCode(std::int32_t value) {
  // The only instance: codes compare their category by identity.
  static const TarvoError category;
  return boost::system::error_code(value, category);
}

const boost::system::error_category& tarvoErrorCategory() {
  // The code is a temporary, but its category is the static object, so the reference stays valid
  // after the return.
  return makeTarvoErrorCode(0).category();
}

}  // namespace tarvo
