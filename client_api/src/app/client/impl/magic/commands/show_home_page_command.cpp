/*
 * Redirects the browser to the home page, or to "/discover" under the base URL when none can be
 * read. The session key is added to the address only if mayCarrySessionKey accepts the target.
 */
#include "app/client/impl/magic/commands/show_home_page_command.h"

#include "app/client/impl/magic/homepage.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

ShowHomePageCommand::ShowHomePageCommand()
    : MagicCommand("/show_home_page", "Show home page", "redirect.tpt", false) {}

bool mayCarrySessionKey(MagicContext& ctx, const std::string& target) {
  std::string host;
  // Host names must match exactly. A target with a different host is not refused yet, as the
  // scheme test below can still accept it.
  if (urlGetHost(target, host) && !host.empty()) {
    if (host == Configuration::magicHostName()) return true;
    std::string requestHost;
    if (urlGetHost(ctx.url(), requestHost) && host == requestHost) return true;
  }
  std::string scheme;
  return urlGetScheme(target, scheme) && scheme == Configuration::urlScheme();
}

bool ShowHomePageCommand::execute(MagicContext& ctx) {
  std::string url;
  if (!readHomepageFile(ctx, url)) {
    TLOG(trace) << "No homepage, showing discover page";
    url = ctx.baseUrl() + "/discover";
  }
  MagicVariables& vars = ctx.variables();
  std::string key;
  if (vars.getIfPresent("session_key", key)) {
    if (mayCarrySessionKey(ctx, url)) {
      // A target that already has a query is extended: /p?a=1 gets "&session_key=", while /p gets
      // "?session_key=". Encoding keeps an "&" in the key from starting another parameter.
      url += url.find('?') != std::string::npos ? "&" : "?";
      url += "session_key=" + urlEncode(key);
    } else {
      TLOG(warn) << "Home page is on another host: redirecting without the session key";
    }
  }
  vars.set("url", url);
  // "redirect.tpt" sends the browser to "_url".
  ctx.redirect(url);
  return true;
}

}  // namespace tarvo
