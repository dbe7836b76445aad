// The program's base-station authentication values: a JSON object whose members become the
// key/value pairs the client peer sends to base stations.
#pragma once

#include <map>
#include <string>

namespace tarvo {

// Parses `text` (the whole of it) into `values`, replacing them: each member of the object
// becomes name -> text (a string unchanged, numbers and booleans as their JSON text, null as
// ""); the text "null" gives no pairs. False, `values` untouched, for text that is not JSON,
// a value other than an object or null, or a member that is an array or an object.
bool parseBasestationAuthJson(const std::string& text,
                              std::multimap<std::string, std::string>& values);

}  // namespace tarvo
