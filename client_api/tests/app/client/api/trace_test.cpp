// The trace of the C interface: with module API at trace, each export writes one "Entering "
// and one "Exiting " line with its name, also when its operation fails; tarvoStatusStr writes
// none; with the level off nothing is written.
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "portal/fake_portal.h"
#include "tarvo_client_api.h"

namespace tarvo::test {
namespace {

// Runs one table of calls under three logging states and counts the trace lines that each call
// leaves. The table's functions share the output variables below, so calls run one after another
// and a later call overwrites what an earlier one stored. The first test walks the table with the
// library started and again after a shutdown; the last walks it with the trace level off. Results
// hardly matter: what is checked is that each call is framed by its own pair of lines.
char* text;
char** list;
int number;
intptr_t handle;
unsigned char bytes[16];
char buffer[32];

// One row of the table: the name expected in the trace and a call that returns the export's
// status.
struct Export {
  // Not always the name of the function called: the row tarvoSetLocalSharedSecret calls
  // tarvoSetLocalConnectionPsk. The trace is matched against this text.
  const char* traceName;
  std::function<int()> call;
};

// Every export but tarvoStartup, tarvoShutdown and tarvoStatusStr, with harmless arguments.
const Export kExports[] = {
    {"tarvoAbortAsync", [] { return tarvoAbortAsync(1); }},
    {"tarvoAsyncClose", [] { return tarvoAsyncClose(1); }},
    {"tarvoAsyncFetch", [] { return tarvoAsyncFetch(1, nullptr, 0); }},
    {"tarvoAsyncFetchBlocking", [] { return tarvoAsyncFetchBlocking(1, nullptr, 0); }},
    {"tarvoAsyncInit", [] { return tarvoAsyncInit(1, &handle, "tarvo://self/"); }},
    {"tarvoAsyncPostClose", [] { return tarvoAsyncPostClose(1); }},
    {"tarvoAsyncPostData", [] { return tarvoAsyncPostData(1, "x", 1); }},
    {"tarvoAsyncSetPostData", [] { return tarvoAsyncSetPostData(1, "text/plain", nullptr, 0); }},
    {"tarvoAsyncSetPostDataNoCb", [] { return tarvoAsyncSetPostDataNoCb(1, "text/plain"); }},
    {"tarvoCloseSession", [] { return tarvoCloseSession(1); }},
    {"tarvoConnectionType", [] { return tarvoConnectionType(1, "012345678901", &number); }},
    {"tarvoCreateProfile", [] { return tarvoCreateProfile("a@example.org", "pw"); }},
    {"tarvoCreateSelfSignedProfile", [] { return tarvoCreateSelfSignedProfile("a", "pw"); }},
    {"tarvoFetchUrl", [] { return tarvoFetchUrl(1, "tarvo://self/", &text, &number, &text); }},
    {"tarvoFree", [] { return tarvoFree(nullptr); }},
    {"tarvoGetAsyncData", [] { return tarvoGetAsyncData(1, buffer, sizeof buffer, &number); }},
    {"tarvoGetCertificates",
     [] {
       // The status guards both frees. After a failure `list` and `number` may still hold what an
       // earlier row left there, and those pointers have already been released.
       const int status = tarvoGetCertificates(&list, &number);
       // Released with std::free: tarvoFree would write trace lines of its own.
       for (int i = 0; status == TARVO_OK && i < number; ++i) std::free(list[i]);
       if (status == TARVO_OK) std::free(list);
       return status;
     }},
    {"tarvoGetFingerprint", [] { return tarvoGetFingerprint("nobody", bytes); }},
    {"tarvoGetLocalDevices",
     [] {
       // The same pattern as for the certificates: the strings first, then the array that holds
       // them, and nothing unless this very call succeeded.
       const int status = tarvoGetLocalDevices(&list, &number);
       for (int i = 0; status == TARVO_OK && i < number; ++i) std::free(list[i]);
       if (status == TARVO_OK) std::free(list);
       return status;
     }},
    {"tarvoGetProtocolPrefixes",
     [] {
       const int status = tarvoGetProtocolPrefixes(&list, &number);
       for (int i = 0; status == TARVO_OK && i < number; ++i) std::free(list[i]);
       if (status == TARVO_OK) std::free(list);
       return status;
     }},
    {"tarvoGetSessionToken",
     [] { return tarvoGetSessionToken(1, buffer, sizeof buffer, &number); }},
    {"tarvoInstallDefaultStaticResources",
     [] { return tarvoInstallDefaultStaticResources(nullptr); }},
    {"tarvoOpenSession", [] { return tarvoOpenSession(&handle, "a@example.org", "pw"); }},
    {"tarvoOpenSessionBare", [] { return tarvoOpenSessionBare(&handle); }},
    {"tarvoProbeNetwork", [] { return tarvoProbeNetwork(1, "127.0.0.1"); }},
    {"tarvoRegisterForProgressEvent", [] { return tarvoRegisterForProgressEvent(nullptr, 0); }},
    {"tarvoRegisterLogCallback", [] { return tarvoRegisterLogCallback(nullptr); }},
    {"tarvoRemoveProfile", [] { return tarvoRemoveProfile("nobody"); }},
    {"tarvoResetAccountPassword", [] { return tarvoResetAccountPassword("a@example.org"); }},
    {"tarvoRpcInvoke", [] { return tarvoRpcInvoke(1, "tarvo://012345678901/ping.json", &text); }},
    {"tarvoRpcSetDefaultInterface", [] { return tarvoRpcSetDefaultInterface(1, "<x/>", &text); }},
    {"tarvoRpcSetInterface", [] { return tarvoRpcSetInterface(1, "h", "<x/>", &text); }},
    {"tarvoSetApplicationName", [] { return tarvoSetApplicationName("name"); }},
    {"tarvoSetBasestationAuthJson", [] { return tarvoSetBasestationAuthJson(1, "{}"); }},
    {"tarvoSetLocalSharedSecret", [] { return tarvoSetLocalConnectionPsk(1, "h", bytes, bytes); }},
    {"tarvoSetOption", [] { return tarvoSetOption("language", "en"); }},
    {"tarvoSetStaticResourceDir", [] { return tarvoSetStaticResourceDir(nullptr); }},
    {"tarvoSignup", [] { return tarvoSignup("a@example.org", "pw"); }},
    {"tarvoStreamClose", [] { return tarvoStreamClose(1); }},
    {"tarvoStreamConnectionType", [] { return tarvoStreamConnectionType(1, &number); }},
    {"tarvoStreamOpen", [] { return tarvoStreamOpen(&handle, 1, "012345678901"); }},
    {"tarvoStreamRead", [] { return tarvoStreamRead(1, &text, &number); }},
    {"tarvoStreamReadIntoBuf",
     [] { return tarvoStreamReadIntoBuf(1, buffer, sizeof buffer, &number); }},
    {"tarvoStreamSetOption", [] { return tarvoStreamSetOption(1, 1, &number, sizeof number); }},
    {"tarvoStreamWrite", [] { return tarvoStreamWrite(1, "x", 1); }},
    {"tarvoSubmitPostData",
     [] {
       return tarvoSubmitPostData(1, "tarvo://self/", "x", 1, "text/plain", &text, &number, &text);
     }},
    {"tarvoTunnelClose", [] { return tarvoTunnelClose(1); }},
    {"tarvoTunnelInfo", [] { return tarvoTunnelInfo(1, 0, sizeof number, &number); }},
    {"tarvoTunnelOpenTcp",
     [] { return tarvoTunnelOpenTcp(&handle, 1, 0, "012345678901", "localhost", 80); }},
    {"tarvoVersion", [] { return tarvoVersion(&number, &number); }},
    {"tarvoVersionString",
     [] {
       // The only row that calls a second traced export, so it leaves four lines instead of two.
       const int status = tarvoVersionString(&text);
       tarvoFree(text);
       return status;
     }},
};

// Adds nothing to the base fixture; it gives these tests a name of their own. The captured lines
// and the home directory come from ApiTest.
class TraceTest : public ApiTest {};

TEST_F(TraceTest, EveryExportWritesOneEnteringAndOneExitingLineWithItsName) {
  // Profiles made once started are signed by a portal of the test's own.
  const testing::FakePortal portal;
  // Put in place before the library starts, along with the configuration, so that connections to
  // the test's portal can be verified.
  ASSERT_TRUE(portal.writeCaBundle(home_.dataDir()));
  // Capturing begins before tarvoStartup, or the start's own pair of lines would be missed. The
  // configuration repeats the API level so that the start does not turn it off again.
  startLog({"API.trace"});
  writeConfiguration({"logSetting=*.info API.trace", "urlPortalHostName=127.0.0",
                      "urlPortalDomain=1:" + std::to_string(portal.port()),
                      "disableLocalDiscovery=1"});
  ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  EXPECT_EQ(lines_->exactly("Entering tarvoStartup"), 1);
  EXPECT_EQ(lines_->exactly("Exiting tarvoStartup"), 1);
  // The second round repeats the table on a stopped library, where operations may be refused but
  // must be traced all the same.
  for (const bool started : {true, false}) {
    if (!started) {
      ASSERT_EQ(tarvoShutdown(), TARVO_OK);
      // Logging went away with the shutdown, so capture is set up anew before the second round.
      startLog({"API.trace"});
    }
    for (const Export& e : kExports) {
      SCOPED_TRACE(std::string(e.traceName) + (started ? " started" : " not started"));
      // Makes the counts below belong to this one call.
      lines_->clear();
      const int status = e.call();
      // The status may be an error; it just must not be negative.
      EXPECT_GE(status, 0);
      EXPECT_EQ(lines_->exactly(std::string("Entering ") + e.traceName), 1);
      EXPECT_EQ(lines_->exactly(std::string("Exiting ") + e.traceName), 1);
      // tarvoVersionString's call also frees its text, which traces tarvoFree. Lines of the
      // operations themselves do not count here.
      const bool freesToo = std::string(e.traceName) == "tarvoVersionString";
      // The two checks above look for this export's name, this one for any name. A total of 2
      // therefore also shows that the export does not trace a second one on its way.
      EXPECT_EQ(lines_->containing("Entering ") + lines_->containing("Exiting "), freesToo ? 4 : 2);
    }
  }
  lines_->clear();
  // Runs after the second round, so the text is also available while the library is stopped.
  EXPECT_STREQ(tarvoStatusStr(0), "operation successful");
  EXPECT_EQ(lines_->size(), 0u) << "tarvoStatusStr writes no trace";
}

// Entry and exit are deliberately not symmetrical here: the lines before the release are captured,
// the last one has nowhere to go.
TEST_F(TraceTest, ShutdownTracesItsEntryBeforeLoggingIsReleased) {
  startLog({"API.trace"});
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  EXPECT_EQ(lines_->exactly("Entering tarvoShutdown"), 1);
  EXPECT_EQ(lines_->exactly("tarvoShutdown called"), 1);
  // Its exit comes after the log core has gone.
  EXPECT_EQ(lines_->exactly("Exiting tarvoShutdown"), 0);
}

// The minus sign takes the trace level away from the module. The same calls leave lines in the
// first test, so the zeros come from the level and not from calls that did nothing.
TEST_F(TraceTest, WithTheTraceLevelOffNothingIsWritten) {
  startLog({"API.-trace"});
  // Statuses are ignored, since only the absence of lines is of interest.
  for (const Export& e : kExports) e.call();
  EXPECT_EQ(lines_->containing("Entering "), 0);
  EXPECT_EQ(lines_->containing("Exiting "), 0);
}

}  // namespace
}  // namespace tarvo::test
