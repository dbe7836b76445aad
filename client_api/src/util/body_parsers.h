// Parsers that turn the body of an HTTP POST and its Content-Type header value into named
// form fields: "multipart/form-data", "application/x-www-form-urlencoded" and "text/plain".
// They decode nothing (no percent-decoding, no character sets): values are the raw bytes.
// Malformed bodies never fail, they give odd or empty fields. Stateless and thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvo {

// One parsed field: its raw value and, for a multipart part, its headers.
struct FormValue {
  std::string value;
  std::map<std::string, std::string> headers;
};

// Field name to value; the first field of a name wins.
using FormFields = std::map<std::string, FormValue>;

// Cuts text at every occurrence of separator (plain, case-sensitive); empty pieces are kept
// only with keepEmpty. An empty separator cuts nothing.
std::vector<std::string> splitByString(const std::string& text, const std::string& separator,
                                       bool keepEmpty);

// Non-empty pieces cut at pairSeparator, each cut at keyValueSeparator into key and value (the
// empty text when missing; a third part is dropped). The first piece of a key wins.
std::map<std::string, std::string> parseKeyValueList(const std::string& text,
                                                     const std::string& pairSeparator,
                                                     const std::string& keyValueSeparator);

// Parses body with the parser of contentType's type (parameters such as "; boundary=x" split
// off at "; "). False when the type has no parser (names compare exactly) or the parser fails.
bool parseFormBody(const std::string& body, const std::string& contentType, FormFields& result);

// The three parsers; params are the content type's parameters. Only a multipart body without
// a "boundary" parameter fails.
bool parseTextPlainBody(const std::string& body, const std::map<std::string, std::string>& params,
                        FormFields& result);
bool parseUrlEncodedBody(const std::string& body, const std::map<std::string, std::string>& params,
                         FormFields& result);
bool parseMultipartBody(const std::string& body, const std::map<std::string, std::string>& params,
                        FormFields& result);

// Drops the pieces after the closing delimiter and trims one CR LF at each end of the others.
std::vector<std::string> cleanMultipartParts(const std::vector<std::string>& pieces);
// Parses one part (headers, empty line, value) into result under its "name".
void parseMultipartPart(const std::string& piece, FormFields& result);

}  // namespace tarvo
