// The internal error codes of the library and the texts built from them: names for logs and
// JSON errors, names of the error codes a device returns in a query reply, the translation of
// a base station's error notifications, and the one-line text of a device request's progress
// event. The user-visible error pages are in util/error_pages.h.
//
// Every function may be called from any thread; none fails or throws (apart from allocation).
#pragma once

#include <string>

namespace tarvo {

struct ProgressContext;

// X(name, value) for every named internal error code, in value order.
#define TARVO_INTERNAL_ERROR_CODES(X)           \
  X(OK, 0)                                      \
  X(IN_PROGRESS, 7000)                          \
  X(STUN_WARNING, 7001)                         \
  X(UDT_SOCKET_CREATION_WARNING, 7002)          \
  X(USER_ABORT, 7003)                           \
  X(UNSPECIFIED_ERROR, 1000000)                 \
  X(PROGRAM_VERSION_CONFLICT, 1000001)          \
  X(PROTOCOL_VERSION_CONFLICT, 1000002)         \
  X(UDP_SOCKET_CREATION_ERROR, 1000003)         \
  X(RESOLVER_ERROR, 1000004)                    \
  X(STUN_ERROR, 1000005)                        \
  X(UDT_SOCKET_CREATION_ERROR, 1000006)         \
  X(UDT_CONNECTION_ERROR, 1000007)              \
  X(FALLBACK_CONNECTION_ERROR, 1000008)         \
  X(CONNECTION_ERROR, 1000009)                  \
  X(UNKNOWN_SERVER, 1000010)                    \
  X(ACCESS_DENIED, 1000011)                     \
  X(CANNOT_VERIFY_CLIENT_CERTIFICATE, 1000012)  \
  X(BAD_ID_IN_SERVER_CERTIFICATE, 1000013)      \
  X(CANNOT_VERIFY_SERVER_CERTIFICATE, 1000014)  \
  X(MICROSERVER_NOT_KNOWN, 1000015)             \
  X(CONNECTION_PROBLEM, 1000016)                \
  X(ATTACH_LOST, 1000017)                       \
  X(RESSOURCE_PROBLEM, 1000018)                 \
  X(SYSTEM_ERROR, 1000019)                      \
  X(ENCRYPTION_MISMATCH, 1000020)               \
  X(MICROSERVER_BUSY, 1000021)                  \
  X(MICROSERVER_ADDR_MISMATCH, 1000022)         \
  X(NO_RSP_FROM_CONTROLLER, 1000023)            \
  X(MICROSERVER_REATTACHING, 1000024)           \
  X(NO_RSP_FROM_SERVERPEER, 1000025)            \
  X(CONNECT_TIMEOUT, 1000026)                   \
  X(SELF_SIGNED_NOT_ALLOWED, 1000027)           \
  X(ACCESS_DENIED_BS, 1000028)                  \
  X(CERT_ID_NOT_FOUND, 1000100)                 \
  X(CERT_FILE_NOT_FOUND, 1000101)               \
  X(CERT_FILE_INVALID, 1000102)                 \
  X(CERT_INVALID_PSW, 1000103)                  \
  X(CERT_KEY_FILE_MISSING, 1000104)             \
  X(UNSPECIFIED_APL_ERROR, 2000000)             \
  X(HTTP_SERVER_UNAVAILABLE, 2000001)           \
  X(MISSING_PARAMETERS, 2000002)                \
  X(PASSWORD_TOO_SHORT, 2000003)                \
  X(DATA_DIR_ACCESS_ERROR, 2000004)             \
  X(CERT_CREATION_ERROR, 2000005)               \
  X(CERT_SIGNING_ERROR, 2000006)                \
  X(CERT_SAVING_ERROR, 2000007)                 \
  X(HTML_TEMPLATE_RENDERING_ERROR, 2000008)     \
  X(PORTAL_LOGIN_FAILURE, 2000009)              \
  X(PROXY_COULD_NOT_START, 2000010)             \
  X(NETWORK_PROBED, 2000011)                    \
  X(POST_DATA_RETRIEVAL_FAILED, 2000012)        \
  X(POST_DATA_SUBMISSION_FAILED, 2000013)       \
  X(NOT_LOGGED_IN, 2000014)                     \
  X(TIME_OUT, 2000015)                          \
  X(INVALID_PORT_NUMBER, 2000016)               \
  X(TUNNEL_COULD_NOT_START, 2000017)            \
  X(PORT_ALREADY_IN_USE, 2000018)               \
  X(TUNNEL_DESTRUCTION_ERROR, 2000019)          \
  X(DEVICE_REGISTRATION_FAILED, 2000020)        \
  X(COULD_NOT_UNLOCK_DEVICE_KEY, 2000021)       \
  X(COULD_NOT_STOP_CLIENT, 2000022)             \
  X(QUERY_MODEL_PARSE_ERROR, 2000023)           \
  X(INITIALIZATION_ERROR, 2000024)              \
  X(INTERNAL_ERROR, 2000025)                    \
  X(QUERY_MODEL_INVALID_ID, 2000026)            \
  X(QUERY_MODEL_NO_SUCH_REQUEST, 2000027)       \
  X(QUERY_MODEL_NO_SUCH_PARAMETER, 2000028)     \
  X(QUERY_MODEL_PARAMETER_PARSE_ERROR, 2000029) \
  X(QUERY_MODEL_MISSING_PARAMETER, 2000030)     \
  X(GUIREP_DOWNLOAD_FAIL, 2000031)              \
  X(QUERY_SEND_FAILURE, 2000032)                \
  X(QUERY_RESPONSE_RECV_FAILURE, 2000033)       \
  X(QUERY_RESPONSE_DECODE_FAILURE, 2000034)     \
  X(NO_ACTIVE_REQUEST, 2000035)                 \
  X(UNEXPECTED_RESPONSE_SIZE, 2000036)          \
  X(GUIREP_INSTALL_FAILED, 2000037)             \
  X(GUIREP_BAD_STRUCTURE, 2000038)              \
  X(FILE_NOT_FOUND, 2000039)                    \
  X(INSTALLATION_FILE_MISSING, 2000040)         \
  X(PORTAL_AND_KEY_PASSWORD_MISMATCH, 2000041)  \
  X(INVALID_URL, 2000042)                       \
  X(OTHER_TASK_ACTIVE, 2000043)                 \
  X(UNSUPPORTED_OBJECT_TYPE, 2000044)           \
  X(TCP_SOCKET_PROBLEM, 2000045)                \
  X(ROOT_CERT_MISSING, 2000046)                 \
  X(CONNECTION_RESET_BY_PEER, 2000047)          \
  X(NO_NETWORK, 2000048)                        \
  X(NO_INTERNET_ACCESS, 2000049)                \
  X(LOCAL_MICRO_CONNECT_FAILED, 2000050)        \
  X(INVALID_EMAIL_ADDRESS, 2000051)             \
  X(EMAIL_ADDRESS_IN_USE, 2000052)              \
  X(DEVICE_ERR_UNKNOWN_QUERY_ID, 2000053)       \
  X(BUFFER_TOO_SMALL, 2000054)                  \
  X(INVALID_BUFFER, 2000055)                    \
  X(INVALID_ENDPOINT, 2000056)                  \
  X(NO_DATA_AVAILABLE, 2000057)                 \
  X(DATA_TRANSMISSION_PROBLEM, 2000058)         \
  X(SESSION_KEY_MISSING, 2000059)               \
  X(SESSION_KEY_INVALID, 2000060)               \
  X(MANIFEST_PARSE_ERROR, 2000061)              \
  X(GENERIC_LOGIN_FAIL, 2000062)                \
  X(QUERY_JSON_PARSE_ERROR, 2000063)            \
  X(EMPTY_PARAMETER, 2000064)                   \
  X(UTARVO_APPLICATION_EXCEPTION, 2000065)      \
  X(QUERY_MODEL_MISSING, 2000066)               \
  X(RPC_INTERFACE_NOT_SET, 2000067)             \
  X(MISSING_PREPARE, 2000068)                   \
  X(CONFIGURATION_ERROR, 3000000)

// Internal error codes are plain ints; these are their named values.
enum InternalErrorCode : int {
#define TARVO_ERROR_ENUMERATOR(name, value) name = value,
  TARVO_INTERNAL_ERROR_CODES(TARVO_ERROR_ENUMERATOR)
#undef TARVO_ERROR_ENUMERATOR
};

// Error codes a device returns in a query reply.
enum NpErrorCode : int {
  NP_E_NOT_READY = 3,
  NP_E_NO_ACCESS = 4,
  NP_E_TOO_SMALL = 5,
  NP_E_TOO_LARGE = 6,
  NP_E_INV_QUERY_ID = 7,
  NP_E_RSP_TOO_LARGE = 8,
  NP_E_OUT_OF_RESOURCES = 9,
  NP_E_SYSTEM_ERROR = 10,
  NP_E_NO_QUERY_ID = 11,
};

// The code's name ("OK", "CONNECT_TIMEOUT", ...). For a value without a name, "UNKNOWN (%i)":
// that text lives in a small ring of buffers of the calling thread and stays valid until the
// same thread has asked for eight more unnamed values.
const char* errorCodeName(int code);

// "NP_E_..." for a device query error code, "UNKNOWN" for any other value.
const char* npErrorName(int code);

// The internal error code for a base station's error notification (0x8000 to 0x800D);
// `defaultCode` for any other notification.
int notifyCodeToErrorCode(unsigned notification, int defaultCode);

// One line for a device request's progress event, e.g. "(1.2.3) COMPLETED: OK (task.cpp:90)".
std::string progressEventText(int kind, int value, const ProgressContext& context);

}  // namespace tarvo
