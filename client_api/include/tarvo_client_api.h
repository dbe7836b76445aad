/*
 * tarvo_client_api.h: the C interface of libtarvo_client_api.so.
 *
 * Usable from C and C++. Every function has C linkage and the default calling convention and
 * returns a status code (an int, enum TarvoStatusCode) except tarvoStatusStr, which returns a
 * text. Strings are zero-terminated 8-bit strings.
 *
 * Order of use: tarvoStartup first (functions that test start-up return
 * TARVO_API_NOT_INITIALIZED before it and after tarvoShutdown); tarvoShutdown last.
 *
 * Memory: every block the library hands out (texts, byte results, text lists) comes from the C
 * heap and is released by the caller with tarvoFree. A text list is an array of count + 1
 * pointers ending in NULL; the caller frees each text, then the array.
 *
 * Pointers: a NULL out-parameter (one the function writes through) gives
 * TARVO_ILLEGAL_PARAMETER and the function does nothing; out-parameters that may be NULL say so.
 *
 * Threads: any number of threads may call at once. All functions but tarvoShutdown,
 * tarvoFree, tarvoStatusStr and tarvoVersionString hold the library's API lock shared;
 * tarvoShutdown holds it exclusively, waits for calls in progress and keeps new ones out until
 * it is done; calls that arrive meanwhile then run against the restarted library state. Calls
 * block their caller for the whole operation. A shutdown cuts portal requests in progress.
 *
 * Callbacks (asynchronous fetch events and POST data, log lines) run with no library lock
 * held and may call any function. Called from a callback while tarvoShutdown waits or runs, a
 * function does not wait for it: it does nothing and returns TARVO_API_NOT_INITIALIZED (the
 * asynchronous functions TARVO_INVALID_RESOURCE, tarvoShutdown 0 as the shutdown in progress
 * does the work); tarvoVersion still answers. A shutdown waits for callbacks in progress to
 * return. tarvoShutdown called from a callback while calls of other threads are in progress
 * waits up to 2 s for them (one may be waiting for that very callback, such as a
 * tarvoAsyncClose of its resource); when they stay, it shuts nothing down and returns
 * TARVO_ABORTED.
 *
 * Threads left after tarvoShutdown: one, "TopicNotifier", the process-wide thread that hands
 * on the library's internal notices (a device connected, the language changed) to the browsing
 * history and the pages. It is made on first use, registrations made on it outlive a restart
 * of the library, it waits on an empty queue using no processor time, and it ends with the
 * process. The library's other threads end before tarvoShutdown returns, except the thread of
 * an asynchronous fetch whose own callback is running: it ends when that callback returns.
 */
#ifndef TARVO_CLIENT_API_H
#define TARVO_CLIENT_API_H

#include <stdint.h>

#if defined(__GNUC__)
#define TARVO_API __attribute__((visibility("default")))
#else
#define TARVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes; tarvoStatusStr gives their texts. */
enum TarvoStatusCode {
  TARVO_OK = 0,
  TARVO_NO_PROFILE = 1,
  TARVO_ERROR_READING_CONFIG = 2,
  TARVO_API_NOT_INITIALIZED = 3,
  TARVO_INVALID_SESSION = 4,
  TARVO_OPEN_CERT_OR_PK_FAILED = 5,
  TARVO_UNLOCK_PK_FAILED = 6,
  TARVO_PORTAL_LOGIN_FAILURE = 7,
  TARVO_CERT_SIGNING_ERROR = 8,
  TARVO_CERT_SAVING_FAILURE = 9,
  TARVO_ADDRESS_IN_USE = 10,
  TARVO_INVALID_ADDRESS = 11,
  TARVO_NO_NETWORK = 12,
  TARVO_CONNECT_TO_HOST_FAILED = 13,
  TARVO_STREAMING_UNSUPPORTED = 14,
  TARVO_INVALID_STREAM = 15,
  TARVO_DATA_PENDING = 16,
  TARVO_BUFFER_FULL = 17,
  TARVO_FAILED = 18,
  TARVO_INVALID_TUNNEL = 19,
  TARVO_ILLEGAL_PARAMETER = 20,
  TARVO_INVALID_RESOURCE = 21,
  TARVO_INVALID_STREAM_OPTION = 22,
  TARVO_INVALID_STREAM_OPTION_ARGUMENT = 23,
  TARVO_ABORTED = 24,
  TARVO_STREAM_CLOSED = 25,
  TARVO_FAILED_WITH_JSON_MESSAGE = 26
};

/* Handles: opaque pointer-sized values that the library hands out and looks up again; it never
 * dereferences them. A session handle is an unsigned 32-bit number widened. */
typedef intptr_t TarvoSessionHandle;
typedef intptr_t TarvoStreamHandle;
typedef intptr_t TarvoTunnelHandle;
typedef intptr_t TarvoAsyncHandle;
/* A caller's value handed back unchanged to its callback. */
typedef intptr_t TarvoUserData;

/* Events of an asynchronous fetch: status 0 (argument: the MIME type text), 1 (argument: the
 * address of the result length, a size_t), 2 (argument: the fetch's status code). They run on
 * the fetch's own library thread (tarvoAsyncFetchBlocking: on the caller's thread), one at a
 * time, with no library lock held. */
typedef void (*TarvoAsyncEventCallback)(int status, intptr_t argument, TarvoUserData userData);
/* Supplies POST data: fills up to bufferSize bytes, stores their number in *produced and
 * returns 0; 1 means no more data; any other value asks to be called again. Runs on the fetch's
 * own library thread; a count above bufferSize ends the fetch unsent (close event 18). */
typedef int (*TarvoAsyncPostDataCallback)(char* buffer, int bufferSize, int* produced,
                                          TarvoUserData userData);
/* Receives each finished log line (not zero-terminated) and its length. */
typedef void (*TarvoLogCallback)(const char* line, int length);

/* --- Start-up, shutdown, status texts, memory, version -------------------------------- */

/* Starts the library: logging, the data directory (homeDir when not NULL, else the user's data
 * folder), the configuration file, the session container. A second call does nothing and
 * returns 0. Returns 0; 2 configuration not readable; 18 no usable data directory. Blocks
 * while the configuration is read. */
TARVO_API int tarvoStartup(const char* homeDir);
/* Closes every session, stops every thread of the library and releases logging; the library
 * may be started again afterwards. 0; 24 only from a callback while other calls stay in
 * progress (see Callbacks above). Waits for calls in progress. */
TARVO_API int tarvoShutdown(void);
/* The text of a status code; "" for any other value. Static text: never freed. No lock. */
TARVO_API const char* tarvoStatusStr(int status);
/* Releases a block the library handed out; NULL is allowed. Always 0. No lock. */
TARVO_API int tarvoFree(void* block);
/* The library's major and minor version numbers (4, 3). 0; 20 a NULL pointer. */
TARVO_API int tarvoVersion(int* major, int* minor);
/* The library's version text ("4.3.0+24671"), freed with tarvoFree. 0; 18 out of memory (then
 * *text is NULL). No lock. */
TARVO_API int tarvoVersionString(char** text);

/* --- Profiles and accounts ------------------------------------------------------------- */

/* Creates the profile email: a new key protected by password, its certificate signed by the
 * portal after a login with email and password. Replaces a profile of that id only once the
 * portal has signed. 0; 3; 5 to 11 (7: the portal refused the login; 8: the portal could not
 * be reached or did not sign); 18. Blocks on the portal; profile and session calls made
 * meanwhile wait until it is done. NULL texts count as empty. */
TARVO_API int tarvoCreateProfile(const char* email, const char* password);
/* Creates the profile commonName with a new key protected by password and a self-signed
 * certificate; a profile of that id is replaced. 0; 3; 5 (empty name or password); 9; 18.
 * Blocks while the key is made. NULL texts count as empty. */
TARVO_API int tarvoCreateSelfSignedProfile(const char* commonName, const char* password);
/* The ids of the stored profiles in byte order: *list gets a text list (NULL after the last
 * id; with no profiles it holds only NULL) and *count the number of ids. The caller frees each
 * id and then the list with tarvoFree. 0; 3; 18 out of memory (nothing written). */
TARVO_API int tarvoGetCertificates(char*** list, int* count);
/* Writes the first 16 bytes of the SHA-256 digest of the profile certificate's public key
 * into fingerprint; the buffer is written only on 0. Ids are compared case-sensitively.
 * 0; 3 before tarvoStartup (nothing is read or made); 5 no such profile; 18 the certificate
 * cannot be read; 20 fingerprint is NULL. */
TARVO_API int tarvoGetFingerprint(const char* profileId, unsigned char* fingerprint);
/* Removes a profile. 0; 3 before tarvoStartup (nothing is touched); 5; 9; 18. */
TARVO_API int tarvoRemoveProfile(const char* profileId);
/* Asks the portal to reset an account's password. 0; 3; 18. Blocks on the portal (at most
 * 30 seconds; a longer reply than 64 KiB or a redirect to another host is a failure). */
TARVO_API int tarvoResetAccountPassword(const char* email);
/* Signs an account up at the portal. 0; 3; 10; 11; 18. Blocks on the portal, as
 * tarvoResetAccountPassword. */
TARVO_API int tarvoSignup(const char* email, const char* password);

/* --- Sessions ---------------------------------------------------------------------------- */

/* Opens a session logged in with a stored profile. 0 (handle in *session); 3; 5; login
 * failures. Blocks during the login. */
TARVO_API int tarvoOpenSession(TarvoSessionHandle* session, const char* email,
                               const char* password);
/* Opens a session that is not logged in. 0; 3; 20 session is NULL (no session is made). */
TARVO_API int tarvoOpenSessionBare(TarvoSessionHandle* session);
/* Closes a session; returns at once, the session is closed in the background. 0; 3; 4 unknown
 * or closed handle. */
TARVO_API int tarvoCloseSession(TarvoSessionHandle session);
/* The kind of the session's connection to a device. 0; 3; 4; 18. */
TARVO_API int tarvoConnectionType(TarvoSessionHandle session, const char* deviceHost, int* type);
/* Copies the session token into buffer (bufferSize bytes) and its length into *tokenLength.
 * 0; 3; 4; 18 buffer too small. */
TARVO_API int tarvoGetSessionToken(TarvoSessionHandle session, char* buffer, int bufferSize,
                                   int* tokenLength);
/* Sets the JSON object (or NULL) sent to base stations. 0; 3; 4; 18. */
TARVO_API int tarvoSetBasestationAuthJson(TarvoSessionHandle session, const char* json);
/* Sets the 16-byte key id and 16-byte key for local connections to a device. 0; 3; 4; 18. */
TARVO_API int tarvoSetLocalConnectionPsk(TarvoSessionHandle session, const char* deviceHost,
                                         const unsigned char* keyId, const unsigned char* key);

/* --- Device requests --------------------------------------------------------------------- */

/* Runs the device request a URL names; the JSON reply (or, with 26, a JSON error object) goes
 * to *json, freed with tarvoFree. 0; 3; 4; 18; 26. Blocks until the device answered or the
 * request timed out. */
TARVO_API int tarvoRpcInvoke(TarvoSessionHandle session, const char* url, char** json);
/* Sets the interface document used for every device; an error text may go to *errorMessage
 * (freed with tarvoFree). 0; 3; 4; 18; 26. */
TARVO_API int tarvoRpcSetDefaultInterface(TarvoSessionHandle session, const char* document,
                                          char** errorMessage);
/* Sets the interface document of one device. 0; 3; 4; 18; 26. */
TARVO_API int tarvoRpcSetInterface(TarvoSessionHandle session, const char* deviceHost,
                                   const char* document, char** errorMessage);

/* --- URL fetches --------------------------------------------------------------------------- */

/* Fetches a URL of the session: bytes and length, and the MIME type text, each freed with
 * tarvoFree. 0; 3; 4; 18. Blocks. */
TARVO_API int tarvoFetchUrl(TarvoSessionHandle session, const char* url, char** result,
                            int* resultLength, char** mimeType);
/* Posts data to a URL of the session; results as tarvoFetchUrl. 0; 3; 4; 18. Blocks. */
TARVO_API int tarvoSubmitPostData(TarvoSessionHandle session, const char* url, const char* data,
                                  int length, const char* mimeType, char** result,
                                  int* resultLength, char** resultMimeType);
/* Creates an asynchronous fetch resource for a URL. 0 (handle in *resource, any 32-bit value);
 * 3; 4; 20 null URL or resource. */
TARVO_API int tarvoAsyncInit(TarvoSessionHandle session, TarvoAsyncHandle* resource,
                             const char* url);
/* Declares POST data supplied by a callback. 0; 20 null MIME type or callback; 21 unknown
 * resource. */
TARVO_API int tarvoAsyncSetPostData(TarvoAsyncHandle resource, const char* mimeType,
                                    TarvoAsyncPostDataCallback callback, TarvoUserData userData);
/* Declares POST data given through tarvoAsyncPostData. 0; 21. */
TARVO_API int tarvoAsyncSetPostDataNoCb(TarvoAsyncHandle resource, const char* mimeType);
/* Appends POST data. 0; 21. */
TARVO_API int tarvoAsyncPostData(TarvoAsyncHandle resource, const char* data, int length);
/* Ends the POST data. 0; 21. */
TARVO_API int tarvoAsyncPostClose(TarvoAsyncHandle resource);
/* Starts the fetch; events arrive on a thread of the library. 0; 18 a fetch of this resource
 * still runs; 21. Does not block. */
TARVO_API int tarvoAsyncFetch(TarvoAsyncHandle resource, TarvoAsyncEventCallback callback,
                              TarvoUserData userData);
/* Runs the fetch, calling back on the caller's thread; returns after the close event. Holds
 * no library lock while it waits and calls back. 0; 18 a fetch of this resource still runs;
 * 21. */
TARVO_API int tarvoAsyncFetchBlocking(TarvoAsyncHandle resource, TarvoAsyncEventCallback callback,
                                      TarvoUserData userData);
/* Copies fetched data into buffer; the number of bytes goes to *length. 0; 18 aborted; 20; 21. */
TARVO_API int tarvoGetAsyncData(TarvoAsyncHandle resource, char* buffer, int bufferSize,
                                int* length);
/* Aborts a fetch. 0; 21. */
TARVO_API int tarvoAbortAsync(TarvoAsyncHandle resource);
/* Releases a fetch resource, after its fetch has ended (from the fetch's own callback: when that
 * callback returns; no event follows). 0; 21. */
TARVO_API int tarvoAsyncClose(TarvoAsyncHandle resource);

/* --- Streams ------------------------------------------------------------------------------- */

/* Opens a reliable byte stream to a device. 0 (handle in *stream); 3; 4; 13; 14; 18. Blocks
 * while the device is connected. */
TARVO_API int tarvoStreamOpen(TarvoStreamHandle* stream, TarvoSessionHandle session,
                              const char* deviceHost);
/* Reads what is there (waiting as the receive time-out says) into a block freed with
 * tarvoFree. 0; 3; 15; 18; 24; 25. */
TARVO_API int tarvoStreamRead(TarvoStreamHandle stream, char** data, int* length);
/* Reads into the caller's buffer. 0; 3; 15; 18; 20 (negative size); 24; 25. */
TARVO_API int tarvoStreamReadIntoBuf(TarvoStreamHandle stream, char* buffer, int bufferSize,
                                     int* length);
/* Writes bytes to the stream; blocks until every byte is queued. 0; 3; 15; 20 (negative
 * length); 25. */
TARVO_API int tarvoStreamWrite(TarvoStreamHandle stream, const char* data, int length);
/* Sets a stream option; value points to valueLength bytes. 0; 3; 15; 22; 23. */
TARVO_API int tarvoStreamSetOption(TarvoStreamHandle stream, int option, const void* value,
                                   int valueLength);
/* The kind of connection under the stream. 0; 3; 15; 18. */
TARVO_API int tarvoStreamConnectionType(TarvoStreamHandle stream, int* type);
/* Closes the stream. 0; 3; 15. Blocks while the close completes. */
TARVO_API int tarvoStreamClose(TarvoStreamHandle stream);

/* --- Tunnels ------------------------------------------------------------------------------- */

/* Opens a TCP tunnel: a listener on 127.0.0.1:localPort whose clients reach
 * remoteHost:remotePort (remoteHost may be NULL) through the device. 0 (handle in *tunnel); 3;
 * 4; 18 (not logged in); 20 (a port outside 0..65535, no device host, a remote host that is
 * not a host name, IPv4 address or IPv6 literal). */
TARVO_API int tarvoTunnelOpenTcp(TarvoTunnelHandle* tunnel, TarvoSessionHandle session,
                                 int localPort, const char* deviceHost, const char* remoteHost,
                                 int remotePort);
/* Information on a tunnel; info (infoSize bytes) may be NULL. Selector 0: 1; 1: status (-1
 * failed, 0 connecting, 1..6 open); 2: last error; 3: local port (16 bits). Values are written
 * in the host's byte order (little-endian here). 0; 3; 19; 20. */
TARVO_API int tarvoTunnelInfo(TarvoTunnelHandle tunnel, int selector, int infoSize, void* info);
/* Closes a tunnel. 0; 3; 18; 19. */
TARVO_API int tarvoTunnelClose(TarvoTunnelHandle tunnel);

/* --- Local devices, probing, options, logging, resources ---------------------------------- */

/* The devices that answer on the local network: a text list and its count. 0; 3. Blocks
 * during the discovery. */
TARVO_API int tarvoGetLocalDevices(char*** list, int* count);
/* The URL prefixes the library serves: a text list and its count. 0; 3. */
TARVO_API int tarvoGetProtocolPrefixes(char*** list, int* count);
/* Checks within timeLimitSeconds whether host (NULL: the configured portal host) is reachable:
 * a TCP connection to the probe port that answers. 0; 3; 12. Blocks up to the time limit and
 * holds other calls of the client facade meanwhile. */
TARVO_API int tarvoProbeNetwork(int timeLimitSeconds, const char* host);
/* Sets an option by name to a text value. 0; 3; 20. */
TARVO_API int tarvoSetOption(const char* name, const char* value);
/* Names the application (the log file is named after it). 0; 20 NULL or empty. */
TARVO_API int tarvoSetApplicationName(const char* name);
/* Sets the static resource directory (NULL: none). 0. */
TARVO_API int tarvoSetStaticResourceDir(const char* directory);
/* Writes the built-in resources into targetDir (NULL: the data directory). 0; 3; 18. */
TARVO_API int tarvoInstallDefaultStaticResources(const char* targetDir);
/* Hands every log line (time and message) to callback as well; the callback runs on the
 * library's "LogThread". Only the newest callback is installed (NULL: none). 0; 3. */
TARVO_API int tarvoRegisterLogCallback(TarvoLogCallback callback);
/* Not supported: always 18. */
TARVO_API int tarvoRegisterForProgressEvent(const void* callback, TarvoUserData userData);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_CLIENT_API_H */
