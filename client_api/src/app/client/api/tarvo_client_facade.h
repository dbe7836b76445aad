// The client facade: the singleton behind the session, profile, request, option and start-up
// functions of the C interface. It keeps whether the library is started, the user data
// directory, the session container and the settings that start-up reads.
//
// Every operation takes the facade's mutex (a plain one: no operation calls another that
// takes it). Operations that need start-up return TARVO_API_NOT_INITIALIZED (3) before it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarvo_client_api.h"

namespace tarvo {

class SessionContainer;
class SessionInterface;
class TarvoClientFacadeImpl;

class TarvoClientFacade {
 public:
  // What start-up reads from the facade; set before start-up (the options set them).
  struct Settings {
    std::string applicationName = "tarvo-api";  // the log file is "<name>-log"
    bool configBackup = false;                  // an upgrade keeps "<config>.bak"
    std::string configFileName;                 // empty: "tarvo_config.ini"
    int clientWebServicePort = 0;               // handed to each new session
    int sessionCleanupThreads = 1;              // clean-up threads started at start-up
  };

  TarvoClientFacade();
  ~TarvoClientFacade();
  TarvoClientFacade(const TarvoClientFacade&) = delete;
  TarvoClientFacade& operator=(const TarvoClientFacade&) = delete;

  // --- start-up, shutdown and the services the other facades use -------------------------
  // The work of tarvoStartup: 0; 2 configuration not read; 18 no user data directory or no
  // clean-up thread. A second start-up logs a warning and returns 0, ignoring `homeDir`.
  int startup(const char* homeDir);
  // Closes every session (on the clean-up threads, joined here) and clears the started flag.
  void shutdown();
  bool isInitialized();
  // 3 before start-up; else 0, with the handle's session or an empty pointer.
  int getSession(TarvoSessionHandle handle, std::shared_ptr<SessionInterface>& session);
  // getSession, then 4 for an empty session.
  int checkSession(TarvoSessionHandle handle, std::shared_ptr<SessionInterface>& session);
  int getSessionForStream(TarvoSessionHandle handle, std::shared_ptr<SessionInterface>& session);

  Settings settings();
  void setSettings(const Settings& settings);
  // The current session container (empty unless started).
  std::shared_ptr<SessionContainer> sessionContainer();
  // The user data directory found by the last start-up.
  std::string userDataDir();

  // --- status tables and hand-outs shared by the operations -------------------------------
  // An internal error code of the catalogue to a status: the certificate, portal and address
  // codes to 5 to 11; OK (logged as an error: only failures are mapped) and any other code to
  // TARVO_FAILED.
  static int mapStatusToApiCode(int code);
  // A result of the certificate file cache's create and remove operations to a status.
  static int mapCertificateCacheResult(int result);
  // Hands `texts` out as the caller's text list: one malloc'ed block of size() + 1 pointers,
  // each text strdup'ed, NULL last; the count into `*count`. Out of memory: throws
  // std::bad_alloc with nothing allocated and nothing written.
  static void toCStringArray(const std::vector<std::string>& texts, char*** list, int* count);
  // The error object of a TARVO_FAILED_WITH_JSON_MESSAGE reply as text: {"error": {"body",
  // "detail", "event", "header"}} written by jsoncpp's stream writer at its defaults.
  static std::string makeErrorJson(int event, const std::string& header, const std::string& body,
                                   const std::string& detail);
  // A refused interface document: 26 with a strdup'ed error object (event
  // QUERY_MODEL_PARSE_ERROR, the detail as its body) in `*out`; 18 (and an error line) when
  // `out` is null.
  static int interfaceErrorToJson(const std::string& detail, char** out);
  // A failed device request: 26 with a strdup'ed error object (the code, its catalogue title
  // and text, the detail) in `*out`; 18, allocating nothing, when `out` is null.
  static int rpcErrorToJson(int code, const std::string& detail, char** out);
  // The header of interfaceErrorToJson's object.
  static const char* const interfaceParseErrorText;
  // True when the user data directory holds a profile of exactly this id (case-sensitive).
  bool certificateExists(const std::string& profileId);

  // --- the operations behind the exports --------------------------------------------------
  int closeSession(TarvoSessionHandle session);
  int connectionType(TarvoSessionHandle session, const char* deviceHost, int* type);
  int createProfile(const char* email, const char* password);
  int createSelfSignedProfile(const char* commonName, const char* password);
  int fetchUrl(TarvoSessionHandle session, const char* url, char** result, int* resultLength,
               char** mimeType);
  int getCertificates(char*** list, int* count);
  int getFingerprint(const char* profileId, unsigned char* fingerprint);
  int getLocalDevices(char*** list, int* count);
  int getProtocolPrefixes(char*** list, int* count);
  int getSessionToken(TarvoSessionHandle session, char* buffer, int bufferSize, int* tokenLength);
  int installDefaultStaticResources(const char* targetDir);
  int openSession(TarvoSessionHandle* session, const char* email, const char* password);
  int openSessionBare(TarvoSessionHandle* session);
  int probeNetwork(int timeLimitSeconds, const char* host);
  int registerForProgressEvent(const void* callback, TarvoUserData userData);
  int registerLogCallback(TarvoLogCallback callback);
  int removeProfile(const char* profileId);
  int resetAccountPassword(const char* email);
  int rpcInvoke(TarvoSessionHandle session, const char* url, char** json);
  int rpcSetDefaultInterface(TarvoSessionHandle session, const char* document, char** errorMessage);
  int rpcSetInterface(TarvoSessionHandle session, const char* deviceHost, const char* document,
                      char** errorMessage);
  int setApplicationName(const char* name);
  int setBasestationAuthJson(TarvoSessionHandle session, const char* json);
  int setLocalConnectionPsk(TarvoSessionHandle session, const char* deviceHost,
                            const unsigned char* keyId, const unsigned char* key);
  int setOption(const char* name, const char* value);
  int setStaticResourceDir(const char* directory);
  int signup(const char* email, const char* password);
  int submitPostData(TarvoSessionHandle session, const char* url, const char* data, int length,
                     const char* mimeType, char** result, int* resultLength, char** resultMimeType);

 private:
  // The status of an operation not available yet: 3 before start-up when it tests start-up,
  // else 18.
  int unavailable(bool testsStartup);

  std::unique_ptr<TarvoClientFacadeImpl> impl_;
};

// The facade singleton, made on first use; `reset` drops it (and returns empty). A call that
// holds the pointer keeps the facade alive.
std::shared_ptr<TarvoClientFacade> clientFacade(bool reset = false);

}  // namespace tarvo
