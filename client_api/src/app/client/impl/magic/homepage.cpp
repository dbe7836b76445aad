#include "app/client/impl/magic/homepage.h"

#include <fstream>
#include <iterator>

#include <boost/filesystem.hpp>

#include "app/client/impl/magic/magic_context.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/url_parts.h"
#include "util/util.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// `text` without leading and trailing blanks and line ends.
std::string trimmed(const std::string& text) { return trimChars(text, " \t\r\n"); }

}  // namespace

bool homepageFilePath(MagicContext& ctx, std::string& path) {
  std::string dir;
  // The request's own look-up of the data directory, shared with its skin files.
  if (!ctx.skinFiles().userDataDir(dir)) return false;
  path = dir + "/homepage.txt";
  boost::system::error_code error;
  return boost::filesystem::exists(path, error) && !error;
}

bool replaceScheme(MagicContext& ctx, std::string& url) {
  std::string scheme;
  if (!urlGetScheme(ctx.urlWithSession(), scheme)) return false;
  std::string rest;
  urlStripScheme(url, rest);
  url = scheme + "://" + rest;
  return true;
}

bool readHomepageFile(MagicContext& ctx, std::string& url) {
  std::string path;
  if (homepageFilePath(ctx, path)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      TLOG(warn) << "Could not read homepage file";
      return false;
    }
    url = trimmed(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    TLOG(trace) << "Got URL from homepage file: " << url;
    // An empty file names no page: the caller shows the discover page instead.
    if (url.empty()) return false;
    replaceScheme(ctx, url);
    return true;
  }
  if (!ctx.readSkinFile("homepage.txt", url) || url.empty()) return false;
  return replaceScheme(ctx, url);
}

}  // namespace tarvo
