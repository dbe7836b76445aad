// The facade's session and device-request operations, and the error replies they share.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/api/tarvo_client_facade_impl.h"
#include "app/client/impl/profile_operations.h"
#include "app/client/impl/session/tarvo_session.h"
#include "app/client/impl/utarvo/rpc_manager.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/error_pages.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

using facade::argumentText;
using facade::HandleText;
using facade::toContainerHandle;

const char* const TarvoClientFacade::interfaceParseErrorText =
    "Could not parse interface definition";

namespace {

// A heap copy for the caller (tarvoFree releases it); false when out of memory.
bool handOut(const std::string& text, char** out) {
  // The extra byte takes the terminating NUL that c_str() guarantees, so an empty text still
  // yields a one-byte block. `out` is written only after the copy has succeeded.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  *out = copy;
  return true;
}

}  // namespace

// Builds the nested object and lets JsonCpp do the quoting, so quotes or line breaks in a device's
// message cannot break the reply. JsonCpp keeps object keys sorted, so the text shows body,
// detail, event, header, whatever the order of the assignments. The default writer settings spread
// it over several indented lines.
std::string TarvoClientFacade::makeErrorJson(int event, const std::string& header,
                                             const std::string& body, const std::string& detail) {
  Json::Value error(Json::objectValue);
  error["event"] = event;
  error["header"] = header;
  error["body"] = body;
  error["detail"] = detail;
  Json::Value root(Json::objectValue);
  root["error"] = std::move(error);
  return Json::writeString(Json::StreamWriterBuilder(), root);
}

// Returns a failure on each path; the status only tells the caller whether there is a text to
// read. The parser's message goes into the body, under a fixed header, and the detail field stays
// empty. Without an `out` pointer the message would be lost, so it is logged instead.
int TarvoClientFacade::interfaceErrorToJson(const std::string& detail, char** out) {
  if (out == nullptr) {
    TLOG(error) << "Could not parse XML interface definition: " << detail;
    return TARVO_FAILED;
  }
  const std::string text =
      makeErrorJson(QUERY_MODEL_PARSE_ERROR, interfaceParseErrorText, detail, std::string());
  // When the copy cannot be allocated, `out` stays untouched. A caller may therefore read and free
  // the text only on TARVO_FAILED_WITH_JSON_MESSAGE.
  return handOut(text, out) ? TARVO_FAILED_WITH_JSON_MESSAGE : TARVO_FAILED;
}

// The event number is `code` unchanged, while errorPageTexts supplies the header and body for it.
// `detail` is used twice: as input for those texts and again as a field of its own. A null `out`
// is not logged here, since rpcInvoke has already logged the status.
int TarvoClientFacade::rpcErrorToJson(int code, const std::string& detail, char** out) {
  if (out == nullptr) return TARVO_FAILED;
  std::string title;
  std::string text;
  errorPageTexts(code, title, text, std::string(), std::string(), detail);
  return handOut(makeErrorJson(code, title, text, detail), out) ? TARVO_FAILED_WITH_JSON_MESSAGE
                                                                : TARVO_FAILED;
}

bool TarvoClientFacade::certificateExists(const std::string& profileId) {
  return ProfileOperations::certificateExists(userDataDir(), profileId);
}

// Holds the facade's lock from the first check to the last, login included, so other operations
// that take this lock wait until the login is over. The mutex is not recursive: nothing called
// from here may lock it again. The session enters the container only after a successful login, so
// a failed one leaves no handle behind.
int TarvoClientFacade::openSession(TarvoSessionHandle* session, const char* email,
                                   const char* password) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) {
    TLOG(error) << "The client api is not initialized";
    return TARVO_API_NOT_INITIALIZED;
  }
  const std::string id = argumentText(email);
  // Tested before a session is created, so a missing certificate is reported without a login
  // attempt.
  if (!ProfileOperations::certificateExists(impl_->userDataDir, id)) {
    TLOG(error) << "The certificate " << id << " could not be found";
    return TARVO_OPEN_CERT_OR_PK_FAILED;
  }
  std::shared_ptr<TarvoSession> created = TarvoSession::create();
  std::int32_t error = OK;
  if (!created->login(id, argumentText(password), error, true, nullptr,
                      impl_->settings.clientWebServicePort)) {
    TLOG(error) << "Login failed, errorCode: " << error;
    // Four certificate errors share one status and a wrong password has its own. Other codes
    // collapse into TARVO_FAILED, so the log is the only place where the original number survives.
    switch (error) {
      case CERT_ID_NOT_FOUND:
      case CERT_FILE_NOT_FOUND:
      case CERT_FILE_INVALID:
      case CERT_KEY_FILE_MISSING:
        return TARVO_OPEN_CERT_OR_PK_FAILED;
      case CERT_INVALID_PSW:
        return TARVO_UNLOCK_PK_FAILED;
      default:
        TLOG(info) << "Event " << error << " mapped to generic TARVO_FAILED (18)";
        return TARVO_FAILED;
    }
  }
  const std::uint32_t handle = impl_->sessionContainer->addSession(std::move(created));
  // The pointer is optional: with null the session is still added and the call still succeeds.
  if (session != nullptr) *session = static_cast<TarvoSessionHandle>(handle);
  TLOG(info) << "Created new session, handle=" << HandleText{handle};
  return TARVO_OK;
}

// Registers a session that has not logged in, so neither a certificate nor a password is looked
// at; the handle comes from the same container as in openSession.
int TarvoClientFacade::openSessionBare(TarvoSessionHandle* session) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  const std::uint32_t handle = impl_->sessionContainer->addSession(TarvoSession::create());
  if (session != nullptr) *session = static_cast<TarvoSessionHandle>(handle);
  TLOG(info) << "Created new session, handle=" << HandleText{handle};
  return TARVO_OK;
}

namespace {

// The handle's RPC manager under the facade's lock: 3, 4 or 0.
int rpcManagerOf(TarvoClientFacadeImpl& impl, TarvoSessionHandle session,
                 std::shared_ptr<RpcManager>& manager) {
  // The caller must hold the facade's lock, because both this flag and the container are read
  // here.
  if (!impl.initialized) return TARVO_API_NOT_INITIALIZED;
  std::uint32_t handle = 0;
  if (toContainerHandle(session, handle)) manager = impl.sessionContainer->getRpcManager(handle);
  // Covers a handle that does not convert and one without a manager alike. The test looks only at
  // `manager`, so callers must pass in an empty pointer; an old value would pass for a hit.
  return manager ? TARVO_OK : TARVO_INVALID_SESSION;
}

}  // namespace

// Takes the lock only to look up the manager and sends the request without it, so a slow device
// does not hold up other facade calls. The shared pointer keeps the manager alive if the session
// is closed meanwhile.
int TarvoClientFacade::rpcInvoke(TarvoSessionHandle session, const char* url, char** json) {
  std::shared_ptr<RpcManager> manager;
  {
    const std::lock_guard<std::mutex> guard(impl_->mutex);
    const int status = rpcManagerOf(*impl_, session, manager);
    if (status != TARVO_OK) return status;
  }
  const std::string target = argumentText(url);
  std::string response;
  std::int32_t status = OK;
  std::string errorText;
  if (!manager->invoke(target, response, status, errorText)) {
    TLOG(info) << "rpcInvoke on " << target << " failed with status " << status;
    return rpcErrorToJson(status, errorText, json);
  }
  TLOG(info) << "rpcInvoke on " << target << " successfully completed with response of "
             << response.size() << " bytes";
  // By now the request has been carried out, so TARVO_FAILED from this line concerns only the
  // handing over of the response. On success the caller gets the response text as it came, with no
  // JSON wrapper added.
  if (json == nullptr || !handOut(response, json)) return TARVO_FAILED;
  return TARVO_OK;
}

int TarvoClientFacade::rpcSetDefaultInterface(TarvoSessionHandle session, const char* document,
                                              char** errorMessage) {
  // Unlike in rpcInvoke, the lock stays held while the manager takes in the document.
  // `errorMessage` is written only when the document is refused, and not for a bad session.
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  std::shared_ptr<RpcManager> manager;
  const int status = rpcManagerOf(*impl_, session, manager);
  if (status != TARVO_OK) return status;
  std::string error;
  if (manager->setDefaultInterface(argumentText(document), error)) return TARVO_OK;
  return interfaceErrorToJson(error, errorMessage);
}

int TarvoClientFacade::rpcSetInterface(TarvoSessionHandle session, const char* deviceHost,
                                       const char* document, char** errorMessage) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  std::shared_ptr<RpcManager> manager;
  const int status = rpcManagerOf(*impl_, session, manager);
  if (status != TARVO_OK) return status;
  std::string error;
  if (manager->setInterface(argumentText(deviceHost), argumentText(document), error)) {
    return TARVO_OK;
  }
  return interfaceErrorToJson(error, errorMessage);
}

}  // namespace tarvo
