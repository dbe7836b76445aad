// The user-visible error pages: a title and an HTML text for each internal error code, as the
// built-in web UI shows them and the client API's JSON errors carry them.
//
// May be called from any thread; reads the configuration, nothing else shared.
#pragma once

#include <string>

namespace tarvo {

// Fills the title (ending in " (" code ")") and the HTML text of the error page for `code`.
// `email` goes into the account links, `support` (HTML, may be empty) where the text asks the
// user to contact support, `detail` (plain text: a parameter, address, path, URL, count or
// message) where the text names the failing item. `email` and `detail` are HTML-escaped and
// URL-encoded where they go into links. Reads the configuration (`urlScheme`, and the ports for
// NO_INTERNET_ACCESS), so the configuration file must have been read. Always true.
bool errorPageTexts(int code, std::string& title, std::string& text, const std::string& email,
                    const std::string& support, const std::string& detail);

}  // namespace tarvo
