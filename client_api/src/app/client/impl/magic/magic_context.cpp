/*
 * Passes each operation on a request to the implementation object made in the constructor, which
 * holds a reference back to this object for the skin files and the overridable setResponse. Work
 * on skin files is done here instead: the current URL gives the skin prefix, and MagicSkinFiles
 * finds the file for it.
 */
#include "app/client/impl/magic/magic_context.h"

#include <utility>

#include "app/client/impl/magic/magic_context_impl.h"

namespace tarvo {

// The implementation gets *this while this object is still being built. That works because its
// constructor only stores the reference and gathers variables; it must not call back into the
// context.
MagicContext::MagicContext(const std::string& url, std::shared_ptr<DataChunk>& response,
                           PostDataReceiverInterface* postData,
                           std::shared_ptr<SessionInterface> session, bool hostedPlugin)
    : impl_(std::make_unique<MagicContextImpl>(*this, url, response, postData, std::move(session),
                                               hostedPlugin)) {}

// Defined here, where MagicContextImpl is a complete type: the header only declares it, and the
// unique_ptr needs the full class to delete it.
MagicContext::~MagicContext() = default;

bool MagicContext::setResponse(const std::string& document, const std::string& mimeType) {
  return impl_->setResponse(document, mimeType);
}

void MagicContext::showError(std::int32_t error, const std::string& detail,
                             const std::string& email, const std::string& prevUrl) {
  return impl_->showError(error, detail, email, prevUrl);
}

void MagicContext::redirect(const std::string& target) { return impl_->redirect(target); }

bool MagicContext::sendFile(const std::string& dir, const std::string& relativePath) {
  return impl_->sendFile(dir, relativePath);
}

MagicVariables& MagicContext::variables() { return impl_->variables(); }

bool MagicContext::getMimeType(std::string& mimeType) { return impl_->getMimeType(mimeType); }

void MagicContext::setMimeType(const std::string& mimeType) { return impl_->setMimeType(mimeType); }

std::shared_ptr<SessionInterface> MagicContext::session() { return impl_->session(); }

PostDataReceiverInterface* MagicContext::postData() { return impl_->postData(); }

std::string MagicContext::url() { return impl_->url(); }

void MagicContext::forceUrl(const std::string& newUrl) { return impl_->forceUrl(newUrl); }

bool MagicContext::getSessionId(std::string& id) { return impl_->getSessionId(id); }

bool MagicContext::ensureSessionId() { return impl_->ensureSessionId(); }

std::string MagicContext::queryString() { return impl_->queryString(); }

std::string MagicContext::urlWithSession() { return impl_->urlWithSession(); }

std::string MagicContext::baseUrl() { return impl_->baseUrl(); }

bool MagicContext::renderTemplate(const std::string& templateName) {
  return impl_->renderTemplate(templateName);
}

void MagicContext::sendJsonError(std::int32_t error, const std::string& title,
                                 const std::string& body, const std::string& detail) {
  return impl_->sendJsonError(error, title, body, detail);
}

Json::Value MagicContext::errorJson(std::int32_t error, const std::string& detail,
                                    const std::string& email, const std::string& prevUrl) {
  return impl_->errorJson(error, detail, email, prevUrl);
}

// Worked out anew from the current URL on each call, so after forceUrl the skin follows the new
// URL.
std::string MagicContext::skinPrefix() { return MagicSkinFiles::prefixOfUrl(url()); }

bool MagicContext::readSkinFile(const std::string& name, std::string& text) {
  return skinFiles_.readTemplateText(skinPrefix(), name, text);
}

bool MagicContext::readBasestationFile(std::string& text) {
  return readSkinFile("basestation.txt", text);
}

// For "logo.png" the file sent is dir + "/images/logo.png". Without an image directory sendFile is
// not called and the result is false; otherwise sendFile checks the path and may answer with an
// error page.
bool MagicContext::sendSkinImage(const std::string& name) {
  std::string dir;
  return skinFiles_.imageDir(skinPrefix(), name, dir) && sendFile(dir, "images/" + name);
}

// ".." is refused anywhere in the text, not just as a whole path segment, so "a..b.png" fails too.
// The ":" test also rules out drive letters.
bool MagicContext::isSafeRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '\\' || path.find(':') != std::string::npos ||
      path.find("..") != std::string::npos) {
    return false;
  }
  // A control byte (a NUL above all) would cut the name the file system sees short of the
  // extension that chose the MIME type.
  for (const char c : path) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. The
    // cast keeps file names with UTF-8 letters usable.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace tarvo
