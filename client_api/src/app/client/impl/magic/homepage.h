// The web UI's home page: "homepage.txt" in the user data directory, else the skin's
// "templates/homepage.txt"; its scheme always follows the request's.
#pragma once

#include <string>

namespace tarvo {

class MagicContext;

// The path of the data directory's home page file; true when the file exists.
bool homepageFilePath(MagicContext& ctx, std::string& path);
// The home page URL with the request's scheme; false when there is none to use.
bool readHomepageFile(MagicContext& ctx, std::string& url);
// url's scheme becomes the scheme of the context's URL; false (url unchanged) without one.
bool replaceScheme(MagicContext& ctx, std::string& url);

}  // namespace tarvo
