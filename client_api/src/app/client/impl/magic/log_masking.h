// Secrets never reach the log: the web UI's log lines pass URLs and documents through
// maskSecrets, which replaces the values of query fields (plain or percent-encoded inside
// another URL) and of JSON members named "password", "session_key", "token" and "jwt" by "***".
#pragma once

#include <string>

namespace tarvo {

std::string maskSecrets(const std::string& text);

}  // namespace tarvo
