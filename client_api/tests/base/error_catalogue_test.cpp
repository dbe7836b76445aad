/*
 * Pins down the texts and numbers that callers see for errors, device codes, notifications and
 * progress events. Numeric codes are turned into names, notifications are mapped to error codes
 * with a default chosen by the caller, and progress events are put into one line that uses those
 * same names. The tables spell out expected values as literals, and further tests probe the edges
 * of the ranges, the lifetime of returned texts and use from several threads.
 */
#include "base/error_catalogue.h"

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/nsi.h"
#include "base/progress_event.h"

namespace tarvo {
namespace {

// Samples from each range, then numbers without a name. Those come back with the number in the
// text, down to INT_MIN, where code that negates the value to print it would overflow.
TEST(ErrorCodeName, NamesKnownCodesAndFormatsTheOthers) {
  const struct {
    int code;
    const char* name;
  } cases[] = {
      {0, "OK"},
      {7002, "UDT_SOCKET_CREATION_WARNING"},
      {1000018, "RESSOURCE_PROBLEM"},
      {2000068, "MISSING_PREPARE"},
      {3000000, "CONFIGURATION_ERROR"},
      // Gaps between and around the ranges, including the page-only codes.
      {1000029, "UNKNOWN (1000029)"},
      {1000099, "UNKNOWN (1000099)"},
      {2000069, "UNKNOWN (2000069)"},
      {-5, "UNKNOWN (-5)"},
      {INT_MIN, "UNKNOWN (-2147483648)"},
      {INT_MAX, "UNKNOWN (2147483647)"},
  };
  // The function returns a character pointer, so the text has to be compared, not the address.
  for (const auto& c : cases) EXPECT_STREQ(errorCodeName(c.code), c.name) << c.code;
}

// The whole tables: every named code, every device query code, every notification.
TEST(ErrorCodeName, EveryNamedCodeHasItsName) {
  // Numbers and names are both literals, so a renumbered or renamed code shows up here. The codes
  // run without gaps within 7000 to 7003, 1000000 to 1000028, 1000100 to 1000104 and 2000000 to
  // 2000068; 0 and 3000000 stand alone. A new code needs a row here to be covered.
  const struct {
    int code;
    const char* name;
  } names[] = {
      {0, "OK"},
      {7000, "IN_PROGRESS"},
      {7001, "STUN_WARNING"},
      {7002, "UDT_SOCKET_CREATION_WARNING"},
      {7003, "USER_ABORT"},
      {1000000, "UNSPECIFIED_ERROR"},
      {1000001, "PROGRAM_VERSION_CONFLICT"},
      {1000002, "PROTOCOL_VERSION_CONFLICT"},
      {1000003, "UDP_SOCKET_CREATION_ERROR"},
      {1000004, "RESOLVER_ERROR"},
      {1000005, "STUN_ERROR"},
      {1000006, "UDT_SOCKET_CREATION_ERROR"},
      {1000007, "UDT_CONNECTION_ERROR"},
      {1000008, "FALLBACK_CONNECTION_ERROR"},
      {1000009, "CONNECTION_ERROR"},
      {1000010, "UNKNOWN_SERVER"},
      {1000011, "ACCESS_DENIED"},
      {1000012, "CANNOT_VERIFY_CLIENT_CERTIFICATE"},
      {1000013, "BAD_ID_IN_SERVER_CERTIFICATE"},
      {1000014, "CANNOT_VERIFY_SERVER_CERTIFICATE"},
      {1000015, "MICROSERVER_NOT_KNOWN"},
      {1000016, "CONNECTION_PROBLEM"},
      {1000017, "ATTACH_LOST"},
      {1000018, "RESSOURCE_PROBLEM"},
      {1000019, "SYSTEM_ERROR"},
      {1000020, "ENCRYPTION_MISMATCH"},
      {1000021, "MICROSERVER_BUSY"},
      {1000022, "MICROSERVER_ADDR_MISMATCH"},
      {1000023, "NO_RSP_FROM_CONTROLLER"},
      {1000024, "MICROSERVER_REATTACHING"},
      {1000025, "NO_RSP_FROM_SERVERPEER"},
      {1000026, "CONNECT_TIMEOUT"},
      {1000027, "SELF_SIGNED_NOT_ALLOWED"},
      {1000028, "ACCESS_DENIED_BS"},
      {1000100, "CERT_ID_NOT_FOUND"},
      {1000101, "CERT_FILE_NOT_FOUND"},
      {1000102, "CERT_FILE_INVALID"},
      {1000103, "CERT_INVALID_PSW"},
      {1000104, "CERT_KEY_FILE_MISSING"},
      {2000000, "UNSPECIFIED_APL_ERROR"},
      {2000001, "HTTP_SERVER_UNAVAILABLE"},
      {2000002, "MISSING_PARAMETERS"},
      {2000003, "PASSWORD_TOO_SHORT"},
      {2000004, "DATA_DIR_ACCESS_ERROR"},
      {2000005, "CERT_CREATION_ERROR"},
      {2000006, "CERT_SIGNING_ERROR"},
      {2000007, "CERT_SAVING_ERROR"},
      {2000008, "HTML_TEMPLATE_RENDERING_ERROR"},
      {2000009, "PORTAL_LOGIN_FAILURE"},
      {2000010, "PROXY_COULD_NOT_START"},
      {2000011, "NETWORK_PROBED"},
      {2000012, "POST_DATA_RETRIEVAL_FAILED"},
      {2000013, "POST_DATA_SUBMISSION_FAILED"},
      {2000014, "NOT_LOGGED_IN"},
      {2000015, "TIME_OUT"},
      {2000016, "INVALID_PORT_NUMBER"},
      {2000017, "TUNNEL_COULD_NOT_START"},
      {2000018, "PORT_ALREADY_IN_USE"},
      {2000019, "TUNNEL_DESTRUCTION_ERROR"},
      {2000020, "DEVICE_REGISTRATION_FAILED"},
      {2000021, "COULD_NOT_UNLOCK_DEVICE_KEY"},
      {2000022, "COULD_NOT_STOP_CLIENT"},
      {2000023, "QUERY_MODEL_PARSE_ERROR"},
      {2000024, "INITIALIZATION_ERROR"},
      {2000025, "INTERNAL_ERROR"},
      {2000026, "QUERY_MODEL_INVALID_ID"},
      {2000027, "QUERY_MODEL_NO_SUCH_REQUEST"},
      {2000028, "QUERY_MODEL_NO_SUCH_PARAMETER"},
      {2000029, "QUERY_MODEL_PARAMETER_PARSE_ERROR"},
      {2000030, "QUERY_MODEL_MISSING_PARAMETER"},
      {2000031, "GUIREP_DOWNLOAD_FAIL"},
      {2000032, "QUERY_SEND_FAILURE"},
      {2000033, "QUERY_RESPONSE_RECV_FAILURE"},
      {2000034, "QUERY_RESPONSE_DECODE_FAILURE"},
      {2000035, "NO_ACTIVE_REQUEST"},
      {2000036, "UNEXPECTED_RESPONSE_SIZE"},
      {2000037, "GUIREP_INSTALL_FAILED"},
      {2000038, "GUIREP_BAD_STRUCTURE"},
      {2000039, "FILE_NOT_FOUND"},
      {2000040, "INSTALLATION_FILE_MISSING"},
      {2000041, "PORTAL_AND_KEY_PASSWORD_MISMATCH"},
      {2000042, "INVALID_URL"},
      {2000043, "OTHER_TASK_ACTIVE"},
      {2000044, "UNSUPPORTED_OBJECT_TYPE"},
      {2000045, "TCP_SOCKET_PROBLEM"},
      {2000046, "ROOT_CERT_MISSING"},
      {2000047, "CONNECTION_RESET_BY_PEER"},
      {2000048, "NO_NETWORK"},
      {2000049, "NO_INTERNET_ACCESS"},
      {2000050, "LOCAL_MICRO_CONNECT_FAILED"},
      {2000051, "INVALID_EMAIL_ADDRESS"},
      {2000052, "EMAIL_ADDRESS_IN_USE"},
      {2000053, "DEVICE_ERR_UNKNOWN_QUERY_ID"},
      {2000054, "BUFFER_TOO_SMALL"},
      {2000055, "INVALID_BUFFER"},
      {2000056, "INVALID_ENDPOINT"},
      {2000057, "NO_DATA_AVAILABLE"},
      {2000058, "DATA_TRANSMISSION_PROBLEM"},
      {2000059, "SESSION_KEY_MISSING"},
      {2000060, "SESSION_KEY_INVALID"},
      {2000061, "MANIFEST_PARSE_ERROR"},
      {2000062, "GENERIC_LOGIN_FAIL"},
      {2000063, "QUERY_JSON_PARSE_ERROR"},
      {2000064, "EMPTY_PARAMETER"},
      {2000065, "UTARVO_APPLICATION_EXCEPTION"},
      {2000066, "QUERY_MODEL_MISSING"},
      {2000067, "RPC_INTERFACE_NOT_SET"},
      {2000068, "MISSING_PREPARE"},
      {3000000, "CONFIGURATION_ERROR"},
  };
  for (const auto& c : names) EXPECT_STREQ(errorCodeName(c.code), c.name) << c.code;
}

TEST(NpErrorName, EveryDeviceCodeHasItsName) {
  // Device codes are small numbers, 3 to 11 without a gap, and have a lookup of their own,
  // separate from the error codes above.
  const struct {
    int code;
    const char* name;
  } np[] = {
      {3, "NP_E_NOT_READY"},        {4, "NP_E_NO_ACCESS"},     {5, "NP_E_TOO_SMALL"},
      {6, "NP_E_TOO_LARGE"},        {7, "NP_E_INV_QUERY_ID"},  {8, "NP_E_RSP_TOO_LARGE"},
      {9, "NP_E_OUT_OF_RESOURCES"}, {10, "NP_E_SYSTEM_ERROR"}, {11, "NP_E_NO_QUERY_ID"},
  };
  for (const auto& c : np) EXPECT_STREQ(npErrorName(c.code), c.name) << c.code;
}

TEST(NotifyCodeToErrorCode, EveryNotificationBecomesItsCode) {
  // The error codes don't follow the order of the notifications: 0x8001 gives 1000010, but 0x8002
  // gives 1000014. The mapping therefore can't be replaced by adding an offset.
  const struct {
    unsigned notification;
    int code;
  } notifications[] = {
      {0x8000, 2000050}, {0x8001, 1000010}, {0x8002, 1000014}, {0x8003, 1000012}, {0x8004, 1000011},
      {0x8005, 1000002}, {0x8006, 1000013}, {0x8007, 1000015}, {0x8008, 1000020}, {0x8009, 1000021},
      {0x800A, 1000000}, {0x800B, 1000024}, {0x800C, 1000027}, {0x800D, 1000028},
  };
  for (const auto& c : notifications) {
    // No row expects -42, so an entry that is missing from the mapping shows up as that default.
    EXPECT_EQ(notifyCodeToErrorCode(c.notification, -42), c.code) << std::hex << c.notification;
  }
}

TEST(ErrorCodeName, SeveralUnknownNamesStayValidTogether) {
  // All three calls come before the first comparison. If the texts shared one buffer, each pointer
  // would read "UNKNOWN (-3)" by then.
  const char* a = errorCodeName(-1);
  const char* b = errorCodeName(-2);
  const char* c = errorCodeName(-3);
  EXPECT_STREQ(a, "UNKNOWN (-1)");
  EXPECT_STREQ(b, "UNKNOWN (-2)");
  EXPECT_STREQ(c, "UNKNOWN (-3)");
}

TEST(ErrorCodeName, UnknownNamesOfOtherThreadsDoNotInterfere) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // One counter per thread, sized before the threads start. Each thread changes only its own
  // element, so no lock is needed.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable moves on while the thread
    // runs.
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < kRounds; ++i) {
        // Gives each thread a block of negative codes of its own: thread 0 uses -1 to -2000,
        // thread 1 starts at -2001 and thread 7 ends at -16000. A text that came from another
        // thread would therefore always carry the wrong number.
        const int code = -(t * kRounds + i) - 1;
        const char* name = errorCodeName(code);
        // Differences are counted here and checked on the main thread afterwards, which yields one
        // result per thread instead of thousands.
        if (std::string(name) != "UNKNOWN (" + std::to_string(code) + ")") ++mismatches[t];
      }
    });
  }
  // The counters may be read only after every thread has ended.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(NpErrorName, NamesOnlyTheDeviceCodes) {
  EXPECT_STREQ(npErrorName(3), "NP_E_NOT_READY");
  EXPECT_STREQ(npErrorName(11), "NP_E_NO_QUERY_ID");
  // Unlike the error code lookup, this one gives a bare "UNKNOWN" without the number. 2 and 12 are
  // the direct neighbours of the range, and 2000025 has a name as an error code but none as a
  // device code.
  for (int code : {-1, 0, 2, 12, 2000025}) EXPECT_STREQ(npErrorName(code), "UNKNOWN") << code;
}

TEST(NotifyCodeToErrorCode, NotificationsOutsideTheTableGiveTheCallersDefault) {
  // 0x7FFF and 0x800E lie just outside the table. 0x8000 + 0x10000 is 0x18000, whose low 16 bits
  // are 0x8000: cutting the value to 16 bits would wrongly find the first entry.
  const unsigned outside[] = {0x800E, 0x7FFF, 0, 0x8000u + 0x10000u, 0xFFFFFFFFu, 0x80000000u};
  for (unsigned n : outside) {
    // UNSPECIFIED_ERROR is also the regular result for 0x800A, so this check alone couldn't tell a
    // default from a hit. The second one with -42 shows that the caller's value is passed through.
    EXPECT_EQ(notifyCodeToErrorCode(n, UNSPECIFIED_ERROR), UNSPECIFIED_ERROR) << std::hex << n;
    EXPECT_EQ(notifyCodeToErrorCode(n, -42), -42) << std::hex << n;
  }
  // The two ends of the table, and a default that must not leak into a listed code.
  EXPECT_EQ(notifyCodeToErrorCode(0x8000, -42), LOCAL_MICRO_CONNECT_FAILED);
  // This entry maps to UNSPECIFIED_ERROR on purpose of the table itself; -42 here would mean that
  // it was treated as not listed.
  EXPECT_EQ(notifyCodeToErrorCode(0x800A, -42), UNSPECIFIED_ERROR);
  EXPECT_EQ(notifyCodeToErrorCode(0x800D, -42), ACCESS_DENIED_BS);
}

TEST(ProgressEventText, OneLineByKind) {
  const Nsi nsi{1, 2, 3};
  const std::string first = "first";
  const std::string second = "second";
  // The kind selects the form. 0 to 99 is a percentage and ignores the value, so 0 with value 7
  // prints "0%"; 101 prints the value as a number; 100, 200, 201 and -1 print its error name.
  // Other kinds appear in quotes, followed by the name.
  const struct {
    int kind;
    int value;
    // Joined with single blanks inside brackets, which are left out when the list is empty. A null
    // entry counts as an empty text but keeps its separators, hence the two blanks in "[first
    // second]".
    std::vector<const std::string*> texts;
    // Only the part after the last slash or backslash is printed. An empty name leaves just the
    // colon and the line number.
    const char* file;
    const char* expected;
  } cases[] = {
      {100, 0, {}, "task.cpp", "(1.2.3) COMPLETED: OK (task.cpp:90)"},
      {0, 7, {}, "task.cpp", "(1.2.3) Progress: 0% (task.cpp:90)"},
      {50, 0, {}, "a/b/task.cpp", "(1.2.3) Progress: 50% (task.cpp:90)"},
      {99, 0, {}, "a\\b\\task.cpp", "(1.2.3) Progress: 99% (task.cpp:90)"},
      {101, 3, {}, "task.cpp", "(1.2.3) RETRANS, no: 3 (task.cpp:90)"},
      {200, CONNECT_TIMEOUT, {}, "task.cpp", "(1.2.3) WARNING: CONNECT_TIMEOUT (task.cpp:90)"},
      {201, USER_ABORT, {}, "task.cpp", "(1.2.3) ABORT: USER_ABORT (task.cpp:90)"},
      {-1, -9, {}, "task.cpp", "(1.2.3) ERROR: UNKNOWN (-9) (task.cpp:90)"},
      {300, 0, {}, "task.cpp", "(1.2.3) PROGRESS: '300': OK (task.cpp:90)"},
      {-2, 0, {}, "task.cpp", "(1.2.3) PROGRESS: '-2': OK (task.cpp:90)"},
      {102, 0, {}, "task.cpp", "(1.2.3) PROGRESS: '102': OK (task.cpp:90)"},
      {100, 0, {&first}, "task.cpp", "(1.2.3) [first] COMPLETED: OK (task.cpp:90)"},
      {100, 0, {&first, &second}, "", "(1.2.3) [first second] COMPLETED: OK (:90)"},
      {100,
       0,
       {&first, nullptr, &second},
       "task.cpp",
       "(1.2.3) [first  second] COMPLETED: OK (task.cpp:90)"},
  };
  for (const auto& c : cases) {
    const ProgressContext context{nsi, c.texts, c.file, 90};
    EXPECT_EQ(progressEventText(c.kind, c.value, context), c.expected);
  }
}

TEST(ProgressEventText, ReachesAReceiverThroughItsContext) {
  // Turns the event into text inside the callback, because the context passed in below is a
  // temporary that ends with the call.
  struct Receiver : CallbackReceiver {
    void callback(int progressCode, int errorCode, const ProgressContext& context) override {
      line = progressEventText(progressCode, errorCode, context);
    }
    std::string line;
  } receiver;
  // The first number exceeds the signed 32-bit range and the last is the largest unsigned 64-bit
  // value, so printing either as signed would give a negative number.
  const Nsi nsi{4000000000u, 0, 18446744073709551615ull};
  CallbackReceiver& base = receiver;
  // Called through the base class to go through the virtual function. The event is a completion
  // with an error code, so the line must show that error's name where a success would show "OK".
  base.callback(100, NOT_LOGGED_IN, ProgressContext{nsi, {}, "x.cpp", 1});
  EXPECT_EQ(receiver.line,
            "(4000000000.0.18446744073709551615) COMPLETED: NOT_LOGGED_IN (x.cpp:1)");
}

}  // namespace
}  // namespace tarvo
