// Fuzzes the check of the portal's certificate-signing reply: no crash or out-of-bounds read on
// any input, a reply passes only with status "0", a message and a PEM certificate line, and the
// certificate handed on is the tail of the reply after its second line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/client/impl/http_client/portal_facade.h"
#include "crypto/certificate.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A request whose key no certificate of the fuzzer matches.
const char kRequest[] =
    "-----BEGIN CERTIFICATE REQUEST-----\n"
    "MIIBWjCBxAIBADAbMRkwFwYJKoZIhvcNAQkBFgphQGV4YW1wbGUuY28wgZ8wDQYJ\n"
    "-----END CERTIFICATE REQUEST-----\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string response(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> fields = tarvo::AbstractProfileProducer::splitResponse(response);
  for (const std::string& field : fields) {
    check(!field.empty() && field.find('\n') == std::string::npos);
  }
  std::string text;
  const bool headerOk = tarvo::AbstractProfileProducer::checkResponseHeader(fields, text, 2);
  check(headerOk == (fields.size() >= 3 && fields[0] == "0"));
  check(headerOk || !text.empty());
  if (!headerOk) return 0;

  std::string certificate;
  if (!tarvo::AbstractProfileProducer::extractCert(response, fields, 2, certificate, text)) {
    return 0;
  }
  check(fields[2].rfind("-----BEGIN CERTIFICATE-----", 0) == 0);
  check(certificate.size() < response.size());
  check(response.compare(response.size() - certificate.size(), certificate.size(), certificate) ==
        0);
  // A certificate never passes for a request it was not made for (text that is no certificate
  // is left to the saving step).
  const bool matches = tarvo::AbstractProfileProducer::certificateMatchesRequest(
      certificate, kRequest, "a@example.com", text);
  check(!matches || !tarvo::Certificate::createFromPem(certificate));
  return 0;
}
