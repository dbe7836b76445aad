/* Loads libtarvo_client_api.so as a host program does (dlopen, dlsym by plain name) and checks
 * the functions that work without a device: status texts, tarvoFree, the version, the statuses
 * before and after start-up, shutdown before start-up, and the profiles (self-signed ones made,
 * listed and fingerprinted; a portal profile against a portal that cannot be reached). Usage:
 * c_interface_check LIBRARY. Exits non-zero after printing every failed check. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <ftw.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarvo_client_api.h"

static int failures = 0;

#define CHECK(cond, ...)                             \
  do {                                               \
    if (!(cond)) {                                   \
      ++failures;                                    \
      fprintf(stderr, "FAILED line %d: ", __LINE__); \
      fprintf(stderr, __VA_ARGS__);                  \
      fprintf(stderr, "\n");                         \
    }                                                \
  } while (0)

/* Every export, by the name a host program resolves. */
static const char* const kExports[] = {
    "tarvoAbortAsync",
    "tarvoAsyncClose",
    "tarvoAsyncFetch",
    "tarvoAsyncFetchBlocking",
    "tarvoAsyncInit",
    "tarvoAsyncPostClose",
    "tarvoAsyncPostData",
    "tarvoAsyncSetPostData",
    "tarvoAsyncSetPostDataNoCb",
    "tarvoCloseSession",
    "tarvoConnectionType",
    "tarvoCreateProfile",
    "tarvoCreateSelfSignedProfile",
    "tarvoFetchUrl",
    "tarvoFree",
    "tarvoGetAsyncData",
    "tarvoGetCertificates",
    "tarvoGetFingerprint",
    "tarvoGetLocalDevices",
    "tarvoGetProtocolPrefixes",
    "tarvoGetSessionToken",
    "tarvoInstallDefaultStaticResources",
    "tarvoOpenSession",
    "tarvoOpenSessionBare",
    "tarvoProbeNetwork",
    "tarvoRegisterForProgressEvent",
    "tarvoRegisterLogCallback",
    "tarvoRemoveProfile",
    "tarvoResetAccountPassword",
    "tarvoRpcInvoke",
    "tarvoRpcSetDefaultInterface",
    "tarvoRpcSetInterface",
    "tarvoSetApplicationName",
    "tarvoSetBasestationAuthJson",
    "tarvoSetLocalConnectionPsk",
    "tarvoSetOption",
    "tarvoSetStaticResourceDir",
    "tarvoShutdown",
    "tarvoSignup",
    "tarvoStartup",
    "tarvoStatusStr",
    "tarvoStreamClose",
    "tarvoStreamConnectionType",
    "tarvoStreamOpen",
    "tarvoStreamRead",
    "tarvoStreamReadIntoBuf",
    "tarvoStreamSetOption",
    "tarvoStreamWrite",
    "tarvoSubmitPostData",
    "tarvoTunnelClose",
    "tarvoTunnelInfo",
    "tarvoTunnelOpenTcp",
    "tarvoVersion",
    "tarvoVersionString",
};
#define EXPORT_COUNT (sizeof(kExports) / sizeof(kExports[0]))

static void* library;

/* Typed pointers, resolved by name. */
#define RESOLVE(name) ((__typeof__(&name))dlsym(library, #name))

/* The texts, byte for byte (the blank at the end of 8, the capital S of 23). */
static const char* const kTexts[] = {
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

/* Out-parameters the calls below may write through. */
static char* text;
static char** list;
static int number;
static TarvoSessionHandle session;
static TarvoStreamHandle stream;
static TarvoTunnelHandle tunnel;
static TarvoAsyncHandle resource;
static unsigned char bytes[16];
static char buffer[64];

/* Releases a text list as the header says: each text, then the array. */
static void freeList(char** texts, int count) {
  int i;
  for (i = 0; i < count; ++i) RESOLVE(tarvoFree)(texts[i]);
  RESOLVE(tarvoFree)(texts);
}

/* One call with the status expected before start-up (and after shutdown), and the one
 * expected once started (the data directory's configuration points the portal and the network
 * probe at a closed port on 127.0.0.1). */
struct Call {
  const char* name;
  int (*call)(void);
  int beforeStartup;
  int started;
};

#define CALL(fn, ...) \
  static int call_##fn(void) { return RESOLVE(fn)(__VA_ARGS__); }
CALL(tarvoAbortAsync, 1)
CALL(tarvoAsyncClose, 1)
CALL(tarvoAsyncFetch, 1, NULL, 0)
CALL(tarvoAsyncFetchBlocking, 1, NULL, 0)
CALL(tarvoAsyncInit, 1, &resource, "tarvo://self/")
CALL(tarvoAsyncPostClose, 1)
CALL(tarvoAsyncPostData, 1, "x", 1)
CALL(tarvoAsyncSetPostData, 1, "text/plain", NULL, 0)
CALL(tarvoAsyncSetPostDataNoCb, 1, "text/plain")
CALL(tarvoCloseSession, 1)
CALL(tarvoConnectionType, 1, "012345678901", &number)
CALL(tarvoCreateProfile, "user@example.org", "secret")
CALL(tarvoCreateSelfSignedProfile, "someone", "secret")
CALL(tarvoFetchUrl, 1, "tarvo://self/", &text, &number, &text)
CALL(tarvoGetAsyncData, 1, buffer, (int)sizeof buffer, &number)
static int call_tarvoGetCertificates(void) {
  const int status = RESOLVE(tarvoGetCertificates)(&list, &number);
  if (status == 0) freeList(list, number);
  return status;
}
CALL(tarvoGetFingerprint, "nobody", bytes)
static int call_tarvoGetLocalDevices(void) {
  const int status = RESOLVE(tarvoGetLocalDevices)(&list, &number);
  if (status == 0) freeList(list, number);
  return status;
}
static int call_tarvoGetProtocolPrefixes(void) {
  const int status = RESOLVE(tarvoGetProtocolPrefixes)(&list, &number);
  if (status == 0) freeList(list, number);
  return status;
}
CALL(tarvoGetSessionToken, 1, buffer, (int)sizeof buffer, &number)
CALL(tarvoInstallDefaultStaticResources, NULL)
CALL(tarvoOpenSession, &session, "user@example.org", "secret")
CALL(tarvoOpenSessionBare, &session)
CALL(tarvoProbeNetwork, 1, "127.0.0.1")
CALL(tarvoRegisterForProgressEvent, NULL, 0)
CALL(tarvoRegisterLogCallback, NULL)
CALL(tarvoRemoveProfile, "nobody")
CALL(tarvoResetAccountPassword, "user@example.org")
CALL(tarvoRpcInvoke, 1, "tarvo://012345678901/ping.json?json={}", &text)
CALL(tarvoRpcSetDefaultInterface, 1, "<utarvo_queries/>", &text)
CALL(tarvoRpcSetInterface, 1, "012345678901", "<utarvo_queries/>", &text)
CALL(tarvoSetApplicationName, "checker")
CALL(tarvoSetBasestationAuthJson, 1, "{}")
CALL(tarvoSetLocalConnectionPsk, 1, "012345678901", bytes, bytes)
CALL(tarvoSetOption, "noSuchOption", "x")
CALL(tarvoSetStaticResourceDir, NULL)
CALL(tarvoSignup, "user@example.org", "secret")
CALL(tarvoStreamClose, 1)
CALL(tarvoStreamConnectionType, 1, &number)
CALL(tarvoStreamOpen, &stream, 1, "012345678901")
CALL(tarvoStreamRead, 1, &text, &number)
CALL(tarvoStreamReadIntoBuf, 1, buffer, (int)sizeof buffer, &number)
CALL(tarvoStreamSetOption, 1, 1, &number, (int)sizeof number)
CALL(tarvoStreamWrite, 1, "x", 1)
CALL(tarvoSubmitPostData, 1, "tarvo://self/", "x", 1, "text/plain", &text, &number, &text)
CALL(tarvoTunnelClose, 1)
CALL(tarvoTunnelInfo, 1, 0, (int)sizeof number, &number)
CALL(tarvoTunnelOpenTcp, &tunnel, 1, 0, "012345678901", "localhost", 80)

#define ROW(fn, before, started) \
  { #fn, call_##fn, before, started }
static const struct Call kCalls[] = {
    /* Functions that test start-up: 3 before it. */
    ROW(tarvoAsyncInit, 3, 4),
    ROW(tarvoCloseSession, 3, 4),
    ROW(tarvoConnectionType, 3, 4),
    ROW(tarvoCreateProfile, 3, 8),
    ROW(tarvoCreateSelfSignedProfile, 3, 0),
    ROW(tarvoFetchUrl, 3, 4),
    ROW(tarvoGetCertificates, 3, 0),
    ROW(tarvoGetLocalDevices, 3, 0),
    ROW(tarvoGetProtocolPrefixes, 3, 0),
    ROW(tarvoGetSessionToken, 3, 4),
    ROW(tarvoInstallDefaultStaticResources, 3, 0),
    ROW(tarvoOpenSession, 3, 5),
    ROW(tarvoOpenSessionBare, 3, 0),
    ROW(tarvoProbeNetwork, 3, 12),
    ROW(tarvoRegisterLogCallback, 3, 0),
    ROW(tarvoResetAccountPassword, 3, 18),
    ROW(tarvoRpcInvoke, 3, 4),
    ROW(tarvoRpcSetDefaultInterface, 3, 4),
    ROW(tarvoRpcSetInterface, 3, 4),
    ROW(tarvoSetBasestationAuthJson, 3, 4),
    ROW(tarvoSetLocalConnectionPsk, 3, 4),
    ROW(tarvoSetOption, 3, 20),
    ROW(tarvoSignup, 3, 18),
    ROW(tarvoStreamClose, 3, 15),
    ROW(tarvoStreamConnectionType, 3, 15),
    ROW(tarvoStreamOpen, 3, 4),
    ROW(tarvoStreamRead, 3, 15),
    ROW(tarvoStreamReadIntoBuf, 3, 15),
    ROW(tarvoStreamSetOption, 3, 15),
    ROW(tarvoStreamWrite, 3, 15),
    ROW(tarvoSubmitPostData, 3, 4),
    ROW(tarvoTunnelClose, 3, 19),
    ROW(tarvoTunnelInfo, 3, 19),
    ROW(tarvoTunnelOpenTcp, 3, 4),
    /* Without a data directory these read or make nothing. */
    ROW(tarvoGetFingerprint, 3, 5),
    ROW(tarvoRemoveProfile, 3, 5),
    /* Functions that make no such test. */
    ROW(tarvoRegisterForProgressEvent, 18, 18),
    ROW(tarvoSetApplicationName, 0, 0),
    ROW(tarvoSetStaticResourceDir, 0, 0),
    /* Asynchronous functions on a resource the library does not hold. */
    ROW(tarvoAbortAsync, 21, 21),
    ROW(tarvoAsyncClose, 21, 21),
    ROW(tarvoAsyncFetch, 21, 21),
    ROW(tarvoAsyncFetchBlocking, 21, 21),
    ROW(tarvoAsyncPostClose, 21, 21),
    ROW(tarvoAsyncPostData, 21, 21),
    ROW(tarvoAsyncSetPostData, 21, 21),
    ROW(tarvoAsyncSetPostDataNoCb, 21, 21),
    ROW(tarvoGetAsyncData, 21, 21),
};

static void checkCalls(int started, const char* when) {
  size_t i;
  for (i = 0; i < sizeof(kCalls) / sizeof(kCalls[0]); ++i) {
    const int expected = started ? kCalls[i].started : kCalls[i].beforeStartup;
    const int status = kCalls[i].call();
    CHECK(status == expected, "%s %s: status %d, expected %d", kCalls[i].name, when, status,
          expected);
  }
}

/* Self-signed profiles once started: an empty listing, two profiles listed in byte order,
 * fingerprints that are stable, differ between profiles, and leave the buffer alone when the
 * id differs in letter case; a second profile of one name replaces the first. */
static void checkProfiles(void) {
  char** ids = NULL;
  int count = -1;
  unsigned char first[16];
  unsigned char again[16];
  unsigned char other[16];
  unsigned char untouched[16];
  unsigned char sentinel[16];
  CHECK(RESOLVE(tarvoGetCertificates)(&ids, &count) == 0, "empty listing");
  CHECK(count == 0 && ids != NULL && ids[0] == NULL, "no profiles: count %d, list %p", count,
        (void*)ids);
  if (ids != NULL) freeList(ids, count);

  CHECK(RESOLVE(tarvoCreateSelfSignedProfile)("Bench Tech", "secret") == 0, "Bench Tech made");
  CHECK(RESOLVE(tarvoCreateSelfSignedProfile)("Amy", "secret") == 0, "Amy made");
  CHECK(RESOLVE(tarvoCreateSelfSignedProfile)("Amy", "") == 5, "empty password refused");
  ids = NULL;
  count = -1;
  CHECK(RESOLVE(tarvoGetCertificates)(&ids, &count) == 0, "listing");
  CHECK(count == 2 && ids != NULL && ids[0] != NULL && strcmp(ids[0], "Amy") == 0 &&
            ids[1] != NULL && strcmp(ids[1], "Bench Tech") == 0 && ids[2] == NULL,
        "two profiles listed: count %d", count);
  if (ids != NULL) freeList(ids, count);

  memset(first, 0xAB, sizeof first);
  memset(again, 0xCD, sizeof again);
  memset(sentinel, 0xAB, sizeof sentinel);
  CHECK(RESOLVE(tarvoGetFingerprint)("Bench Tech", first) == 0, "fingerprint");
  CHECK(memcmp(first, sentinel, sizeof first) != 0, "fingerprint written");
  CHECK(RESOLVE(tarvoGetFingerprint)("Bench Tech", again) == 0 &&
            memcmp(first, again, sizeof first) == 0,
        "fingerprint stable");
  CHECK(RESOLVE(tarvoGetFingerprint)("Amy", other) == 0 && memcmp(first, other, sizeof first) != 0,
        "fingerprints of two profiles differ");
  memset(untouched, 0xAB, sizeof untouched);
  CHECK(RESOLVE(tarvoGetFingerprint)("bench tech", untouched) == 5 &&
            memcmp(untouched, sentinel, sizeof untouched) == 0,
        "letter case: 5, buffer untouched");

  /* A new key replaces the old one, so the fingerprint changes. */
  CHECK(RESOLVE(tarvoCreateSelfSignedProfile)("Bench Tech", "other") == 0, "Bench Tech again");
  CHECK(RESOLVE(tarvoGetFingerprint)("Bench Tech", again) == 0 &&
            memcmp(first, again, sizeof first) != 0,
        "replaced profile has a new fingerprint");
}

/* Replaces the data directory's configuration with one that points the portal at
 * 127.0.0.1:port and keeps local discovery off the network. */
static int writeConfiguration(const char* dataDir, int port) {
  char path[PATH_MAX];
  FILE* file;
  snprintf(path, sizeof path, "%s/tarvo_config.ini", dataDir);
  file = fopen(path, "w");
  if (file == NULL) return 0;
  /* The network probe goes to the same refusing port. */
  fprintf(file,
          "urlPortalHostName=127.0.0\nurlPortalDomain=1:%d\ndisableLocalDiscovery=1\n"
          "probeServicePort=%d\n",
          port, port);
  return fclose(file) == 0;
}

/* A loopback port that refuses connections: bound, never listening. The socket is kept open
 * so that nothing else takes the port. Returns the socket, or -1. */
static int closedPort(int* port) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
      getsockname(fd, (struct sockaddr*)&address, &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

static int removeEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

int main(int argc, char** argv) {
  size_t i;
  int major = 0;
  int minor = 0;
  char* version = NULL;
  char home[] = "/tmp/tarvo-c-interface-XXXXXX";
  char dataDir[PATH_MAX];
  int portalPort = 0;
  int portalSocket;
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  CHECK(EXPORT_COUNT == 54, "%zu names listed", (size_t)EXPORT_COUNT);
  for (i = 0; i < EXPORT_COUNT; ++i) {
    CHECK(dlsym(library, kExports[i]) != NULL, "%s not found", kExports[i]);
  }
  if (failures != 0) return 1;

  for (i = 0; i < sizeof(kTexts) / sizeof(kTexts[0]); ++i) {
    const char* got = RESOLVE(tarvoStatusStr)((int)i);
    CHECK(got != NULL && strcmp(got, kTexts[i]) == 0, "text of %zu: \"%s\"", i, got);
  }
  {
    const int outside[] = {27, 28, -1, INT_MIN, INT_MAX};
    for (i = 0; i < sizeof(outside) / sizeof(outside[0]); ++i) {
      const char* got = RESOLVE(tarvoStatusStr)(outside[i]);
      CHECK(got != NULL && got[0] == '\0', "text of %d: \"%s\"", outside[i], got);
    }
  }
  CHECK(RESOLVE(tarvoFree)(NULL) == 0, "tarvoFree(NULL)");
  CHECK(RESOLVE(tarvoVersion)(&major, &minor) == 0 && major == 4 && minor == 3, "version %d.%d",
        major, minor);
  CHECK(RESOLVE(tarvoVersionString)(&version) == 0 && version != NULL &&
            strcmp(version, "4.3.0+24671") == 0,
        "version text %s", version ? version : "(null)");
  CHECK(RESOLVE(tarvoFree)(version) == 0, "tarvoFree(version)");

  checkCalls(0, "before start-up");

  /* Shutdown first, then a start-up that works. */
  CHECK(RESOLVE(tarvoShutdown)() == 0, "shutdown before start-up");
  if (mkdtemp(home) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  snprintf(dataDir, sizeof dataDir, "%s/data", home);
  CHECK(RESOLVE(tarvoStartup)(dataDir) == 0, "start-up in %s", dataDir);
  CHECK(access(dataDir, F_OK) == 0, "data directory %s made", dataDir);
  CHECK(RESOLVE(tarvoShutdown)() == 0, "shutdown");

  /* Started again with the portal at a port that refuses connections. */
  portalSocket = closedPort(&portalPort);
  if (portalSocket < 0 || !writeConfiguration(dataDir, portalPort)) {
    perror("portal port or configuration");
    return 1;
  }
  CHECK(RESOLVE(tarvoStartup)(dataDir) == 0, "second start-up in %s", dataDir);
  checkProfiles();
  checkCalls(1, "once started");
  CHECK(RESOLVE(tarvoShutdown)() == 0, "shutdown");
  checkCalls(0, "after shutdown");

  CHECK(dlclose(library) == 0, "dlclose: %s", dlerror());
  close(portalSocket);
  nftw(home, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
