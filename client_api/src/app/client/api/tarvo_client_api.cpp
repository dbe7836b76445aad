// The 54 functions of the C interface. Each opens its trace scope, holds the API lock shared,
// fetches its facade and forwards its arguments unchanged; the few that work in place are at
// the top. No exception crosses this interface: one that reaches it becomes TARVO_FAILED.
#include "tarvo_client_api.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "app/client/api/api_trace_scope.h"
#include "app/client/api/tarvo_client_async.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/api/tarvo_client_stream.h"
#include "app/client/api/tarvo_client_tunnel.h"
#include "app/client/api/web_ui_hooks.h"
#include "base/log.h"
#include "base/version.h"
#include "comm/streaming/streamc.h"
#include "util/http_client/curl/curl_client.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(API)

namespace tarvo {
namespace {

// Indexed by the status code itself, so the order of the entries is part of the interface: 0 gives
// "operation successful" and 26 the json message. Literals that follow each other without a comma
// form one entry, as in the login text, so the table holds 27 entries although it has more
// literals.
const char* const kStatusTexts[] = {
    "operation successful",
    "no user profile found in home directory",
    "could not read config file",
    "tarvoStartup() was not invoked successfully as the first api function",
    "operation requires a valid session",
    "certificate or private key files could not be opened",
    "private key could not be decrypted with specified password",
    "could not login to portal to sign cert (invalid email/password for active portal "
    "(urlPortalDomain in config))",
    "portal failed when signing certificate request ",
    "could not save signed certificate",
    "could not sign up with specified email address as it is already in use",
    "could not sign up with specified email address as it is invalid",
    "no network available",
    "could not connect to specified host",
    "peer does not support streaming",
    "an invalid stream handle was specified",
    "data is pending",
    "buffer is full",
    "an unspecified error occurred, necessary to check logfile to find out what actually went "
    "wrong",
    "invalid tunnel",
    "illegal parameter",
    "invalid resource",
    "invalid stream option",
    "invalid Stream option argument",
    "the operation was aborted",
    "the stream was closed",
    "the operation failed with a detailed json error message",
};
constexpr unsigned kStatusCount = sizeof(kStatusTexts) / sizeof(kStatusTexts[0]);
// Guards the length only. A new last status without a text, or a comma lost between two texts,
// stops the build, but two swapped entries would still compile and report the wrong text.
static_assert(kStatusCount == TARVO_FAILED_WITH_JSON_MESSAGE + 1, "one text per status");

// True when none of the out-parameters is NULL.
bool writable(std::initializer_list<const void*> outs) {
  // An empty list passes, which is what a function without out-parameters gets from the default
  // argument of forward().
  for (const void* out : outs) {
    if (out == nullptr) return false;
  }
  return true;
}

// What a call gets, without waiting, when it comes from a program's callback while a shutdown
// waits or runs: the asynchronous functions do not hold the resource any more, the others find
// the library not started.
template <class Facade>
constexpr int refusedDuringShutdown() {
  // Compares the facade type at compile time, so a new facade type falls into the
  // TARVO_API_NOT_INITIALIZED case unless it is added here.
  return std::is_same<Facade, TarvoClientAsync>::value ? TARVO_INVALID_RESOURCE
                                                       : TARVO_API_NOT_INITIALIZED;
}

// The API lock held shared for one call, or refused (see ApiLock::lockSharedUnlessWriter).
class SharedCall {
 public:
  // May come back without the lock, so a caller that touches a facade has to test held() first.
  // The result is kept because the destructor must not release a lock that was refused.
  SharedCall() : held_(apiMutex().lockSharedUnlessWriter()) {}
  ~SharedCall() { unlock(); }
  SharedCall(const SharedCall&) = delete;
  SharedCall& operator=(const SharedCall&) = delete;
  bool held() const { return held_; }
  // Can be called before the end of the scope. Clearing held_ makes a second call do nothing, so
  // the destructor that follows an early unlock does not release the lock twice. Copying is
  // deleted for the same reason: two copies would each release the one lock.
  void unlock() {
    if (held_) apiMutex().unlock_shared();
    held_ = false;
  }

 private:
  bool held_;
};

// The common body: trace scope, shared API lock, the facade held for the call. The facade is
// dropped before the lock, and the lock before the scope logs its exit. Every pointer the
// operation writes through is in `outs`: a NULL among them gives TARVO_ILLEGAL_PARAMETER.
template <class Facade, class Operation>
int forward(const char* name, std::shared_ptr<Facade> (*accessor)(bool), Operation operation,
            std::initializer_list<const void*> outs = {}) {
  // Declared first and therefore destroyed last, so the refusals below are traced as well as the
  // completed calls.
  const ApiTraceScope trace(name);
  // Tested before the lock and before the operation looks at any handle. A NULL out-parameter
  // therefore wins over an invalid session and over the refusal during a shutdown:
  // tarvoConnectionType with an unknown session and a NULL type returns TARVO_ILLEGAL_PARAMETER.
  if (!writable(outs)) return TARVO_ILLEGAL_PARAMETER;
  const SharedCall lock;
  if (!lock.held()) return refusedDuringShutdown<Facade>();
  try {
    // The argument has to be written out because default arguments are lost through a function
    // pointer; false fetches the facade without resetting it. The local shared_ptr lives inside
    // the try block, so it is released before the lock, on a normal return and on an exception
    // alike.
    const std::shared_ptr<Facade> facade = accessor(false);
    return operation(*facade);
  } catch (const std::exception& e) {
    TLOG(error) << name << " failed: " << e.what();
  } catch (...) {
    // Catches what does not derive from std::exception, since letting it unwind into a C caller
    // would break the promise of this interface. Both handlers fall through to the TARVO_FAILED
    // below.
    TLOG(error) << name << " failed";
  }
  return TARVO_FAILED;
}

}  // namespace
}  // namespace tarvo

using tarvo::clientAsync;
using tarvo::clientFacade;
using tarvo::clientStream;
using tarvo::clientTunnel;
using tarvo::forward;
using tarvo::SharedCall;
using tarvo::TarvoClientAsync;
using tarvo::TarvoClientFacade;
using tarvo::TarvoClientStream;
using tarvo::TarvoClientTunnel;

extern "C" {

// --- Functions that work in place -------------------------------------------------------

int tarvoStartup(const char* homeDir) {
  // Does not use forward() because the set-up steps must run under the same shared lock as the
  // facade's startup. A refused lock gives TARVO_FAILED here, not the TARVO_API_NOT_INITIALIZED
  // that the other facade calls return.
  const tarvo::ApiTraceScope trace("tarvoStartup");
  const SharedCall lock;
  if (!lock.held()) return TARVO_FAILED;
  try {
    tarvo::logStartup();
    // The stream layer and the web UI hooks are put in place before the facade starts, so they are
    // already there for whatever startup() sets going. If one of these steps throws, the facade's
    // startup is not reached and the result is TARVO_FAILED.
    tarvo::installStreamLayer();
    tarvo::registerWebUiHooks();
    const std::shared_ptr<TarvoClientFacade> facade = clientFacade();
    return facade->startup(homeDir);
  } catch (const std::exception& e) {
    TLOG(error) << "tarvoStartup failed: " << e.what();
  } catch (...) {
    TLOG(error) << "tarvoStartup failed";
  }
  return TARVO_FAILED;
}

// Takes the API lock exclusively, shuts the four facades down, resets them, and then takes down
// what they shared. TARVO_ABORTED means that nothing was shut down and the library is still
// usable; TARVO_OK from a callback can mean that another thread is still busy with the work.
int tarvoShutdown(void) {
  const tarvo::ApiTraceScope trace("tarvoShutdown");
  // Portal requests in progress end now, and new ones fail at once, so that the calls that
  // make them return while the shutdown waits for them.
  const tarvo::CurlClient::CancelScope cancel;
  // The cancel scope above has to exist before this wait begins: a call stuck in a portal request
  // holds the lock shared, and would otherwise keep the shutdown waiting until the request ended
  // by itself. Being declared earlier than the guard below, it also outlasts the exclusive lock.
  tarvo::ApiLock& apiLock = tarvo::apiMutex();
  switch (apiLock.lockUnlessWriter()) {
    case tarvo::ApiLock::WriteLock::kHeld:
      break;
    case tarvo::ApiLock::WriteLock::kOtherWriter:
      // From a program's callback while another shutdown waits or runs: that one does the
      // work (and may be waiting for this very callback).
      return TARVO_OK;
    case tarvo::ApiLock::WriteLock::kReadersStay:
      // From a program's callback while another call stays in progress, perhaps waiting for
      // this callback to return: nothing was shut down.
      TLOG(warn) << "tarvoShutdown from a callback: other calls still in progress, refused";
      return TARVO_ABORTED;
  }
  // The lock is already held when control gets here, so the guard adopts it instead of locking
  // again. The two other outcomes have returned above without owning it, which is why the guard
  // cannot be created before the switch.
  const std::unique_lock<tarvo::ApiLock> lock(apiLock, std::adopt_lock);
  TLOG(trace) << "tarvoShutdown called";
  try {
    // Shuts all four down before any of them is reset, so a facade that needs another one while it
    // stops can still reach it. An exception skips the remaining shutdown() calls of this block
    // but none of the resets after it.
    clientFacade()->shutdown();
    clientTunnel()->shutdown();
    clientAsync()->shutdown();
    clientStream()->shutdown();
  } catch (const std::exception& e) {
    TLOG(error) << "tarvoShutdown: " << e.what();
  } catch (...) {
    TLOG(error) << "tarvoShutdown: unknown exception";
  }
  // The argument true asks for the reset. The client facade goes last because the others depend on
  // it; asyncInit, for one, checks its session through clientFacade(). This runs even if a
  // shutdown above threw, and the result is TARVO_OK then too, with the failure only in the log.
  clientTunnel(true);
  clientAsync(true);
  clientStream(true);
  clientFacade(true);
  tarvo::uninstallStreamLayer();
  // Comes after the facades are reset, so that the shared I/O service is still there while they
  // stop and let go of their resources.
  tarvo::TarvoIoService::shutdownSingleton();
  tarvo::logShutdown();
  return TARVO_OK;
}

// Needs neither the lock nor a started library, as it only reads a constant table. The text is
// static and must not be passed to tarvoFree.
const char* tarvoStatusStr(int status) {
  // The conversion to unsigned lets one comparison cover both ends of the range: -1 becomes the
  // largest unsigned value, fails the test against 27 and yields the empty string, just as 27
  // does.
  const unsigned code = static_cast<unsigned>(status);
  return code < tarvo::kStatusCount ? tarvo::kStatusTexts[code] : "";
}

// Counterpart of the malloc in tarvoVersionString, so that a block is released by the same C
// runtime that allocated it, even if the program links another. NULL is accepted, as std::free
// ignores it. Works without the lock, hence also after a shutdown.
int tarvoFree(void* block) {
  const tarvo::ApiTraceScope trace("tarvoFree");
  std::free(block);
  return TARVO_OK;
}

int tarvoVersion(int* major, int* minor) {
  const tarvo::ApiTraceScope trace("tarvoVersion");
  // Both pointers are tested before either is written, so a refused call leaves the caller's
  // variables as they were.
  if (major == nullptr || minor == nullptr) return TARVO_ILLEGAL_PARAMETER;
  // Constant answers: also from a callback during a shutdown, which does not hold the lock.
  const SharedCall lock;
  // Initialised once, on the first call; C++ makes simultaneous first calls wait for that one
  // initialisation.
  static const tarvo::Version current = tarvo::Version::current();
  *major = static_cast<int>(current.major);
  *minor = static_cast<int>(current.minor);
  return TARVO_OK;
}

int tarvoVersionString(char** text) {
  const tarvo::ApiTraceScope trace("tarvoVersionString");
  // The out-parameter is cleared right after this test, so a failed call leaves NULL behind, which
  // the program may still hand to tarvoFree.
  if (text == nullptr) return TARVO_ILLEGAL_PARAMETER;
  *text = nullptr;
  try {
    const std::string version = tarvo::Version::current().toString();
    // One byte more than the text for the terminating zero, which the memcpy below copies along: a
    // text of 5 characters takes 6 bytes. The block belongs to the caller, who releases it with
    // tarvoFree.
    char* block = static_cast<char*>(std::malloc(version.size() + 1));
    if (block == nullptr) return TARVO_FAILED;
    std::memcpy(block, version.c_str(), version.size() + 1);
    *text = block;
    // The caller's pointer is set only once the block is complete, so it never points at a
    // half-filled text.
    return TARVO_OK;
  } catch (const std::bad_alloc&) {
    return TARVO_FAILED;
  }
}

// --- Client facade ------------------------------------------------------------------------

int tarvoCloseSession(TarvoSessionHandle session) {
  // The lambdas here and below capture by reference, which is sound because forward() runs the
  // operation before it returns. An operation that kept its lambda for later would be left with
  // dangling arguments.
  return forward("tarvoCloseSession", clientFacade,
                 [&](TarvoClientFacade& f) { return f.closeSession(session); });
}

int tarvoConnectionType(TarvoSessionHandle session, const char* deviceHost, int* type) {
  return forward("tarvoConnectionType", clientFacade,
                 [&](TarvoClientFacade& f) { return f.connectionType(session, deviceHost, type); },
                 {type});
}

int tarvoCreateProfile(const char* email, const char* password) {
  // No out-parameter, so no list: forward() checks only pointers to be written. NULL among the
  // input strings reaches the facade, which has to judge it.
  return forward("tarvoCreateProfile", clientFacade,
                 [&](TarvoClientFacade& f) { return f.createProfile(email, password); });
}

int tarvoCreateSelfSignedProfile(const char* commonName, const char* password) {
  return forward("tarvoCreateSelfSignedProfile", clientFacade, [&](TarvoClientFacade& f) {
    return f.createSelfSignedProfile(commonName, password);
  });
}

int tarvoFetchUrl(TarvoSessionHandle session, const char* url, char** result, int* resultLength,
                  char** mimeType) {
  // All three results are mandatory. A caller that has no use for the MIME type must still pass a
  // place for it, or the call ends with TARVO_ILLEGAL_PARAMETER before anything is fetched.
  return forward("tarvoFetchUrl", clientFacade,
                 [&](TarvoClientFacade& f) {
                   return f.fetchUrl(session, url, result, resultLength, mimeType);
                 },
                 {result, resultLength, mimeType});
}

int tarvoGetCertificates(char*** list, int* count) {
  return forward("tarvoGetCertificates", clientFacade,
                 [&](TarvoClientFacade& f) { return f.getCertificates(list, count); },
                 {list, count});
}

int tarvoGetFingerprint(const char* profileId, unsigned char* fingerprint) {
  // The interface carries no size for this buffer, so only NULL can be caught here; the caller has
  // to provide enough room for the whole fingerprint.
  return forward("tarvoGetFingerprint", clientFacade,
                 [&](TarvoClientFacade& f) { return f.getFingerprint(profileId, fingerprint); },
                 {fingerprint});
}

int tarvoGetLocalDevices(char*** list, int* count) {
  return forward("tarvoGetLocalDevices", clientFacade,
                 [&](TarvoClientFacade& f) { return f.getLocalDevices(list, count); },
                 {list, count});
}

int tarvoGetProtocolPrefixes(char*** list, int* count) {
  return forward("tarvoGetProtocolPrefixes", clientFacade,
                 [&](TarvoClientFacade& f) { return f.getProtocolPrefixes(list, count); },
                 {list, count});
}

int tarvoGetSessionToken(TarvoSessionHandle session, char* buffer, int bufferSize,
                         int* tokenLength) {
  // The buffer is required only when bufferSize is positive. Otherwise tokenLength takes its place
  // in the list and is simply tested twice, so a NULL buffer with size 0 passes on to the facade.
  // The cast gives both branches of the conditional a common pointer type.
  return forward("tarvoGetSessionToken", clientFacade,
                 [&](TarvoClientFacade& f) {
                   return f.getSessionToken(session, buffer, bufferSize, tokenLength);
                 },
                 {tokenLength, bufferSize > 0 ? static_cast<const void*>(buffer) : tokenLength});
}

int tarvoInstallDefaultStaticResources(const char* targetDir) {
  return forward("tarvoInstallDefaultStaticResources", clientFacade,
                 [&](TarvoClientFacade& f) { return f.installDefaultStaticResources(targetDir); });
}

int tarvoOpenSession(TarvoSessionHandle* session, const char* email, const char* password) {
  // Only the handle's address is tested here; the address and password go on as they are, NULL
  // included.
  return forward("tarvoOpenSession", clientFacade,
                 [&](TarvoClientFacade& f) { return f.openSession(session, email, password); },
                 {session});
}

int tarvoOpenSessionBare(TarvoSessionHandle* session) {
  return forward("tarvoOpenSessionBare", clientFacade,
                 [&](TarvoClientFacade& f) { return f.openSessionBare(session); }, {session});
}

int tarvoProbeNetwork(int timeLimitSeconds, const char* host) {
  // The shared lock stays held for as long as the probe runs, so a shutdown from another thread
  // has to wait for it.
  return forward("tarvoProbeNetwork", clientFacade,
                 [&](TarvoClientFacade& f) { return f.probeNetwork(timeLimitSeconds, host); });
}

int tarvoRegisterForProgressEvent(const void* callback, TarvoUserData userData) {
  return forward("tarvoRegisterForProgressEvent", clientFacade, [&](TarvoClientFacade& f) {
    return f.registerForProgressEvent(callback, userData);
  });
}

int tarvoRegisterLogCallback(TarvoLogCallback callback) {
  return forward("tarvoRegisterLogCallback", clientFacade,
                 [&](TarvoClientFacade& f) { return f.registerLogCallback(callback); });
}

int tarvoRemoveProfile(const char* profileId) {
  return forward("tarvoRemoveProfile", clientFacade,
                 [&](TarvoClientFacade& f) { return f.removeProfile(profileId); });
}

int tarvoResetAccountPassword(const char* email) {
  return forward("tarvoResetAccountPassword", clientFacade,
                 [&](TarvoClientFacade& f) { return f.resetAccountPassword(email); });
}

int tarvoRpcInvoke(TarvoSessionHandle session, const char* url, char** json) {
  // The url is not tested here, only the place for the json answer.
  return forward("tarvoRpcInvoke", clientFacade,
                 [&](TarvoClientFacade& f) { return f.rpcInvoke(session, url, json); }, {json});
}

int tarvoRpcSetDefaultInterface(TarvoSessionHandle session, const char* document,
                                char** errorMessage) {
  return forward("tarvoRpcSetDefaultInterface", clientFacade, [&](TarvoClientFacade& f) {
    return f.rpcSetDefaultInterface(session, document, errorMessage);
  });
}

int tarvoRpcSetInterface(TarvoSessionHandle session, const char* deviceHost, const char* document,
                         char** errorMessage) {
  return forward("tarvoRpcSetInterface", clientFacade, [&](TarvoClientFacade& f) {
    return f.rpcSetInterface(session, deviceHost, document, errorMessage);
  });
}

int tarvoSetApplicationName(const char* name) {
  return forward("tarvoSetApplicationName", clientFacade,
                 [&](TarvoClientFacade& f) { return f.setApplicationName(name); });
}

int tarvoSetBasestationAuthJson(TarvoSessionHandle session, const char* json) {
  return forward("tarvoSetBasestationAuthJson", clientFacade,
                 [&](TarvoClientFacade& f) { return f.setBasestationAuthJson(session, json); });
}

int tarvoSetLocalConnectionPsk(TarvoSessionHandle session, const char* deviceHost,
                               const unsigned char* keyId, const unsigned char* key) {
  // Logged under the name the function had first.
  return forward("tarvoSetLocalSharedSecret", clientFacade, [&](TarvoClientFacade& f) {
    // The key id and the key come without lengths, so their sizes are an agreement between the
    // caller and the facade that nothing here can check.
    return f.setLocalConnectionPsk(session, deviceHost, keyId, key);
  });
}

int tarvoSetOption(const char* name, const char* value) {
  return forward("tarvoSetOption", clientFacade,
                 [&](TarvoClientFacade& f) { return f.setOption(name, value); });
}

int tarvoSetStaticResourceDir(const char* directory) {
  return forward("tarvoSetStaticResourceDir", clientFacade,
                 [&](TarvoClientFacade& f) { return f.setStaticResourceDir(directory); });
}

int tarvoSignup(const char* email, const char* password) {
  return forward("tarvoSignup", clientFacade,
                 [&](TarvoClientFacade& f) { return f.signup(email, password); });
}

int tarvoSubmitPostData(TarvoSessionHandle session, const char* url, const char* data, int length,
                        const char* mimeType, char** result, int* resultLength,
                        char** resultMimeType) {
  // As in tarvoFetchUrl, the three results are mandatory. The body's pointer and length are inputs
  // and go on untested, so a negative length is left to the facade.
  return forward("tarvoSubmitPostData", clientFacade,
                 [&](TarvoClientFacade& f) {
                   return f.submitPostData(session, url, data, length, mimeType, result,
                                           resultLength, resultMimeType);
                 },
                 {result, resultLength, resultMimeType});
}

// --- Asynchronous fetches -------------------------------------------------------------------

int tarvoAbortAsync(TarvoAsyncHandle resource) {
  // In this group a call refused during a shutdown gets TARVO_INVALID_RESOURCE, since forward()
  // derives the code from the facade type of the accessor.
  return forward("tarvoAbortAsync", clientAsync,
                 [&](TarvoClientAsync& a) { return a.abortAsync(resource); });
}

int tarvoAsyncClose(TarvoAsyncHandle resource) {
  // Holds the API lock shared while the close waits for the retriever. A callback running on that
  // retriever can still make calls, because they too only share the lock.
  return forward("tarvoAsyncClose", clientAsync,
                 [&](TarvoClientAsync& a) { return a.asyncClose(resource); });
}

int tarvoAsyncFetch(TarvoAsyncHandle resource, TarvoAsyncEventCallback callback,
                    TarvoUserData userData) {
  return forward("tarvoAsyncFetch", clientAsync,
                 [&](TarvoClientAsync& a) { return a.asyncFetch(resource, callback, userData); });
}

int tarvoAsyncFetchBlocking(TarvoAsyncHandle resource, TarvoAsyncEventCallback callback,
                            TarvoUserData userData) {
  // Holds the API lock only while the fetch starts: the callbacks then run with no library
  // lock held, so that they, other threads and a shutdown can call in meanwhile.
  const tarvo::ApiTraceScope trace("tarvoAsyncFetchBlocking");
  // Not const, unlike the guard in forward(), because the lambda below releases it early. The lock
  // is tested by hand here, and the refusal has to match refusedDuringShutdown for this facade.
  SharedCall lock;
  if (!lock.held()) return TARVO_INVALID_RESOURCE;
  try {
    const std::shared_ptr<TarvoClientAsync> facade = clientAsync();
    // The lambda may refer to the local guard because it is called, at the latest, before
    // asyncFetchBlocking returns. If the fetch fails or throws before that, the guard's destructor
    // releases the lock. After the unlock a shutdown may reset the holder, and the local
    // shared_ptr then keeps the facade alive until this call ends.
    return facade->asyncFetchBlocking(resource, callback, userData, [&lock] { lock.unlock(); });
  } catch (const std::exception& e) {
    TLOG(error) << "tarvoAsyncFetchBlocking failed: " << e.what();
  } catch (...) {
    TLOG(error) << "tarvoAsyncFetchBlocking failed";
  }
  return TARVO_FAILED;
}

int tarvoAsyncInit(TarvoSessionHandle session, TarvoAsyncHandle* resource, const char* url) {
  // Only the place for the new handle is tested here; asyncInit tests the url itself, after the
  // session.
  return forward("tarvoAsyncInit", clientAsync,
                 [&](TarvoClientAsync& a) { return a.asyncInit(session, resource, url); },
                 {resource});
}

int tarvoAsyncPostClose(TarvoAsyncHandle resource) {
  return forward("tarvoAsyncPostClose", clientAsync,
                 [&](TarvoClientAsync& a) { return a.asyncPostClose(resource); });
}

int tarvoAsyncPostData(TarvoAsyncHandle resource, const char* data, int length) {
  return forward("tarvoAsyncPostData", clientAsync,
                 [&](TarvoClientAsync& a) { return a.asyncPostData(resource, data, length); });
}

int tarvoAsyncSetPostData(TarvoAsyncHandle resource, const char* mimeType,
                          TarvoAsyncPostDataCallback callback, TarvoUserData userData) {
  return forward("tarvoAsyncSetPostData", clientAsync, [&](TarvoClientAsync& a) {
    return a.asyncSetPostData(resource, mimeType, callback, userData);
  });
}

int tarvoAsyncSetPostDataNoCb(TarvoAsyncHandle resource, const char* mimeType) {
  return forward("tarvoAsyncSetPostDataNoCb", clientAsync,
                 [&](TarvoClientAsync& a) { return a.asyncSetPostDataNoCb(resource, mimeType); });
}

int tarvoGetAsyncData(TarvoAsyncHandle resource, char* buffer, int bufferSize, int* length) {
  // Only length goes into the list. The buffer depends on bufferSize, and getAsyncData tests the
  // two together, so that NULL with size 0 is allowed.
  return forward(
      "tarvoGetAsyncData", clientAsync,
      [&](TarvoClientAsync& a) { return a.getAsyncData(resource, buffer, bufferSize, length); },
      {length});
}

// --- Streams --------------------------------------------------------------------------------

int tarvoStreamClose(TarvoStreamHandle stream) {
  return forward("tarvoStreamClose", clientStream,
                 [&](TarvoClientStream& s) { return s.streamClose(stream); });
}

int tarvoStreamConnectionType(TarvoStreamHandle stream, int* type) {
  return forward("tarvoStreamConnectionType", clientStream,
                 [&](TarvoClientStream& s) { return s.streamConnectionType(stream, type); },
                 {type});
}

int tarvoStreamOpen(TarvoStreamHandle* stream, TarvoSessionHandle session, const char* deviceHost) {
  return forward("tarvoStreamOpen", clientStream,
                 [&](TarvoClientStream& s) { return s.streamOpen(stream, session, deviceHost); },
                 {stream});
}

int tarvoStreamRead(TarvoStreamHandle stream, char** data, int* length) {
  // Both the data pointer and the length are written, so both are required; in
  // tarvoStreamReadIntoBuf the caller brings the buffer and only the length is in the list.
  return forward("tarvoStreamRead", clientStream,
                 [&](TarvoClientStream& s) { return s.streamRead(stream, data, length); },
                 {data, length});
}

int tarvoStreamReadIntoBuf(TarvoStreamHandle stream, char* buffer, int bufferSize, int* length) {
  return forward(
      "tarvoStreamReadIntoBuf", clientStream,
      [&](TarvoClientStream& s) { return s.streamReadIntoBuf(stream, buffer, bufferSize, length); },
      {length});
}

int tarvoStreamSetOption(TarvoStreamHandle stream, int option, const void* value, int valueLength) {
  // The value is an untyped input whose meaning depends on the option, so pointer and length go on
  // together without a test at this level.
  return forward("tarvoStreamSetOption", clientStream, [&](TarvoClientStream& s) {
    return s.streamSetOption(stream, option, value, valueLength);
  });
}

int tarvoStreamWrite(TarvoStreamHandle stream, const char* data, int length) {
  return forward("tarvoStreamWrite", clientStream,
                 [&](TarvoClientStream& s) { return s.streamWrite(stream, data, length); });
}

// --- Tunnels --------------------------------------------------------------------------------

int tarvoTunnelClose(TarvoTunnelHandle tunnel) {
  return forward("tarvoTunnelClose", clientTunnel,
                 [&](TarvoClientTunnel& t) { return t.tunnelClose(tunnel); });
}

int tarvoTunnelInfo(TarvoTunnelHandle tunnel, int selector, int infoSize, void* info) {
  return forward("tarvoTunnelInfo", clientTunnel, [&](TarvoClientTunnel& t) {
    return t.tunnelInfo(tunnel, selector, infoSize, info);
  });
}

int tarvoTunnelOpenTcp(TarvoTunnelHandle* tunnel, TarvoSessionHandle session, int localPort,
                       const char* deviceHost, const char* remoteHost, int remotePort) {
  return forward(
      "tarvoTunnelOpenTcp", clientTunnel,
      [&](TarvoClientTunnel& t) {
        // The one argument this layer rewrites: exactly "localhost" becomes the IPv4 loopback.
        const char* remote = remoteHost != nullptr && std::strcmp(remoteHost, "localhost") == 0
                                 ? "127.0.0.1"
                                 : remoteHost;
        return t.tunnelOpenTcp(tunnel, session, localPort, deviceHost, remote, remotePort);
      },
      {tunnel});
}

}  // extern "C"
