/*
 * Turns a manifest file into the two settings, checking each value before it is stored, with every
 * refusal passing through one helper that sets code and text.
 */
#include "app/client/impl/html_dd/utarvo_manifest.h"

#include <exception>
#include <fstream>

#include <json/json.h>

#include "base/error_catalogue.h"

namespace tarvo {

bool UTarvoManifest::read(const std::string& path, int& status, std::string& errorText) {
  auto fail = [&](const std::string& text) {
    status = MANIFEST_PARSE_ERROR;
    errorText = text;
    return false;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Could not open manifest file " + path);
  Json::Value root;
  std::string errors;
  try {
    Json::CharReaderBuilder builder;
    if (!Json::parseFromStream(builder, in, &root, &errors)) return fail(errors);
  } catch (const std::exception& error) {
    // The reader throws for documents nested deeper than its limit.
    return fail(error.what());
  }
  // Must precede the lookups: operator[] with a key throws on an array or number, and the try
  // block has ended.
  if (!root.isObject()) return fail("manifest is not a JSON object");

  const Json::Value& version = root["manifest_version"];
  if (version.isNull()) return fail("missing manifest_version");
  if (!version.isIntegral()) return fail("manifest_version is not an integral");
  // 2.0 counts as integral and passes both tests, while 3000000000 passes the first and stops
  // here, before asInt could throw.
  if (!version.isInt()) return fail("manifest_version is out of range");
  manifestVersion = version.asInt();

  const Json::Value& sessionKey = root["require_session_key"];
  if (sessionKey.isNull()) return true;
  if (!sessionKey.isBool()) return fail("require session key must be a boolean value");
  requireSessionKey = sessionKey.asBool();
  return true;
}

}  // namespace tarvo
