// The library's own error category, "Tarvo errors", for the failures that the library itself
// decides (operating-system and asio errors keep their own categories). One table of values
// serves the whole library. Thread-safe: the category is immutable once built.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace tarvo {

namespace tarvoerr {
// The values of the category; their texts are TarvoError::message.
enum Value : int {
  success = 0,
  failed = 1,
  stopped = 2,
  invalid_header = 3,
  buffer_too_small = 4,
  packet_too_large = 5,
  already_sending = 6,
  connection_closed = 7,
  fallback_handshake_packet = 8,
  handshake_verification_failed = 9,
  proxy_connect_failed = 10,
  invalid_packet = 11,
  connect_failed = 12,
  rendezvous_connect_failed = 13,
  invalid_http_response = 14,
  json_parse_failed = 15,
  device_not_found = 16,
  gsp_not_found = 17,
  canceled = 18,
  psk_wrong_length = 19,
  domain_config_not_found = 20,
  master_secret_wrong_length = 21,
  missing_client_peer_nsi = 22,
  max_retransmissions = 23,
  microserver_busy = 24,
  access_denied = 25,
  encryption_mismatch = 26,
  not_implemented = 27,
  crypto_context_init_failed = 28,
  crypto_context_setup_failed = 29,
  challenge_failed = 30,
  connection_aborted = 31,
  bad_key_id = 32,
  bad_key = 33,
  client_missing_capabilities = 34,
  device_missing_capabilities = 35,
  psk_not_supported = 36,
};
}  // namespace tarvoerr

class TarvoError : public boost::system::error_category {
 public:
  // "Tarvo errors".
  const char* name() const noexcept override;
  // The value's text; "default error message " and the value for values outside the table.
  std::string message(int value) const override;
};

// A code of this value in the one TarvoError instance of the process (built on first call).
// Any value is accepted; 0 is success.
boost::system::error_code makeTarvoErrorCode(std::int32_t value);

// The one TarvoError instance, for comparing a code's category.
const boost::system::error_category& tarvoErrorCategory();

}  // namespace tarvo
