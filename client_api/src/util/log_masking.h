// Secrets never reach the log: log lines that write a URL, a form or a document pass it through
// maskSecrets, which replaces the values of query fields (plain or percent-encoded inside
// another URL) and of JSON members named "password", "session_key", "token" and "jwt" by "***".
// The scan is linear in the text's length and uses no recursion, so any outside input is safe.
#pragma once

#include <string>

namespace tarvo {

std::string maskSecrets(const std::string& text);

}  // namespace tarvo
