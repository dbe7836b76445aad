/*
 * Copies a request's page variables into a fresh symbol table, expands the template with it and
 * hands the text back to the context the variables came from. The context is the state both
 * methods share: it supplies the session id, the variables and the URLs, and it receives the
 * result, so it must outlive the document. The library's own values go into the table and not into
 * the context's variables, so a rendering leaves the variables as they were.
 */
#include "app/client/impl/magic/magic_document.h"

#include <utility>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/magic/web_session_store.h"
#include "app/client/impl/tpt/symbol_table.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "base/version.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

MagicDocument::MagicDocument(MagicContext& context, const std::string& templatePath,
                             std::string includeDir)
    : context_(context), template_(templatePath), includeDir_(std::move(includeDir)) {}

void MagicDocument::render() {
  std::string id;
  // A request without a session id is still rendered, but its variables are not stored. With an
  // id, the scalars are stored before the table is filled, so the "_" values set below are not
  // among them; tables and lists are not stored either.
  if (context_.getSessionId(id)) {
    WebSessionStore::instance().store(id, context_.variables().scalars());
  }
  TPT::SymbolTable symbols(true);
  fillSymbols(symbols);
  TLOG(trace) << "TPT render begin";
  std::string text;
  template_.render(symbols, text, includeDir_);
  TLOG(trace) << "TPT render end";
  context_.setResponse(text, "text/html");
}

void MagicDocument::fillSymbols(TPT::SymbolTable& symbols) {
  MagicVariables& vars = context_.variables();
  for (const auto& scalar : vars.scalars()) symbols.set(scalar.first, scalar.second);

  const std::string self = context_.urlWithSession();
  std::string noQuery;
  // These two names are set just when the URL can be taken apart, whereas "_self" below is set in
  // either case.
  if (urlWithoutQuery(self, noQuery)) symbols.set("_self_noquery", noQuery);
  std::string host;
  if (urlGetHost(self, host)) symbols.set("_host", host);
  std::string email;
  const std::shared_ptr<SessionInterface> session = context_.session();
  // The session may be null or inactive. The e-mail then stays empty, and "_email" is still
  // defined for the template.
  if (session && session->isActive()) email = session->getEmail();
  symbols.set("_email", email);
  symbols.set("_self", self);
  symbols.set("_portal_url", Configuration::urlWww());
  const Version version = Version::current();
  symbols.set("_version_major", std::to_string(version.major));
  symbols.set("_version_minor", std::to_string(version.minor));
  symbols.set("_version_patch", std::to_string(version.patch));
  symbols.set("_version_prerelease", version.preRelease.value_or(std::string()));
  symbols.set("_version_build", version.build.value_or(std::string()));
  symbols.set("_version_description", Version::productName());
  symbols.set("_scheme", Configuration::urlScheme());
  symbols.set("_user_lang", CommonEnvironment::instance()->getLanguage());
  symbols.set("_lang", "en");
  // The prefix of links to the other pages, so that pages hosted in another site link back into
  // it.
  symbols.set("_base_url", context_.baseUrl());
  // The request's own scheme (its skin), for links that must keep it.
  symbols.set("_request_scheme", context_.skinPrefix());

  for (const auto& hash : vars.hashes()) symbols.set(hash.first, hash.second);
  for (const auto& list : vars.lists()) symbols.set(list.first, list.second);
}

}  // namespace tarvo
