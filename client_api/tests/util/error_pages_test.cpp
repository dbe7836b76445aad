/*
 * Pins down the titles and HTML texts that errorPageTexts produces for error codes. The tests call
 * it through page(), which fills in default arguments, and pick links out of the result with
 * href(). The narrower tests cover one rule each: the code in the title, optional detail, HTML
 * escaping, percent-encoding in links, and values taken from the configuration. Two tables at the
 * end then fix the full wording of the pages and the named codes that fall back to the unspecified
 * page. A changed wording or a new page therefore needs a matching change in these tables.
 */
#include "util/error_pages.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "base/error_catalogue.h"
#include "support/config_fixture.h"

namespace tarvo {
namespace {

// Error pages read the configuration (scheme and ports), so each test reads one first.
class ErrorPageTest : public ::testing::Test {
 protected:
  struct Page {
    std::string title;
    std::string text;
  };
  // The argument order differs from errorPageTexts: detail comes second here but last there,
  // because most tests vary the detail and leave email and support alone. A failed expectation in
  // here is recorded but does not stop the calling test.
  static Page page(int code, const std::string& detail = "", const std::string& email = "",
                   const std::string& support = "SUPPORT") {
    // Both strings start out filled, so a page that appends to them or leaves one unset shows the
    // stale words in the comparison.
    Page p{"stale title", "stale text"};
    // True is expected for unknown codes too, since they get a page as well.
    EXPECT_TRUE(errorPageTexts(code, p.title, p.text, email, support, detail));
    return p;
  }
  // The value of the n-th href="..." attribute of the text (0 first), unescaped as is.
  static std::string href(const std::string& text, int n) {
    std::size_t pos = 0;
    // Runs n + 1 times, because link 0 already needs one search. Each search goes on from behind
    // the previous match, so the same link is not found twice.
    for (int i = 0; i <= n; ++i) {
      pos = text.find("href=\"", pos);
      // A marker instead of an empty string, so that a missing link cannot be mistaken for a link
      // with an empty value.
      if (pos == std::string::npos) return "<no href>";
      // Skips the six characters of href=" so that pos stands on the first character of the value.
      pos += 6;
    }
    // The value ends at the next double quote. A quote that was inserted unescaped would cut the
    // value short here, and the tests with hostile values rely on that. If no quote follows,
    // substr simply returns the rest of the text.
    return text.substr(pos, text.find('"', pos) - pos);
  }

  // GoogleTest builds a new fixture for each test, so this configuration is in place before the
  // test body runs and is gone after it. The scheme appears in the reset and sign-up links, and
  // the two ports in the page about missing internet access.
  test::TestConfiguration configuration_{
      {"urlScheme=tarvo", "controllerPort=6000", "gatewayPort=6001"}};
};

TEST_F(ErrorPageTest, TitlesEndWithTheCodeAndUnnamedCodesGetTheUnspecifiedPage) {
  // The number in the title is the value of the constant, so these two lines also tie the name to
  // 1000015 and the bare number 1000033 to its page.
  EXPECT_EQ(page(MICROSERVER_NOT_KNOWN).title, "Device Unavailable (1000015)");
  EXPECT_EQ(page(1000033).title, "Connection Aborted (1000033)");

  // A negative number, a gap in the numbering, a small number and the lowest int. INT_MIN has no
  // positive counterpart, so code that negated the value to print it would fail here.
  for (int code : {-7, 1000030, 42, INT_MIN}) {
    SCOPED_TRACE(code);
    const Page p = page(code);
    EXPECT_EQ(p.title, "Unspecified error (" + std::to_string(code) + ")");
    // Without a detail the code takes the place in the brackets: 42 gives "UNKNOWN (42)". With a
    // detail, the detail stands there instead, and the number is left to the title.
    EXPECT_EQ(p.text, std::string("An unspecified error occurred in the client software: ") +
                          "UNKNOWN (" + std::to_string(code) + "). Please contact SUPPORT.");
  }
  // A named code without a page of its own names itself, with the detail when there is one.
  EXPECT_EQ(page(CONFIGURATION_ERROR, "x").text,
            "An unspecified error occurred in the client software: CONFIGURATION_ERROR (x). "
            "Please contact SUPPORT.");
}

TEST_F(ErrorPageTest, OptionalDetailIsLeftOutWhenEmpty) {
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with"
  // and the rest of the text is left open.
  EXPECT_EQ(page(DATA_DIR_ACCESS_ERROR)
                .text.rfind("Could not get access to the data directory. Please check", 0),
            0U);
  // The detail brings its own leading space and quotes. Without it the sentence must close up to
  // "directory. Please", with no empty quotes left behind.
  EXPECT_EQ(
      page(DATA_DIR_ACCESS_ERROR, "/home/u")
          .text.rfind("Could not get access to the data directory '/home/u'. Please check", 0),
      0U);
  // The full stop directly follows "software" when there is no detail. With one, a colon and the
  // detail come in between, as the next check shows with "boom".
  EXPECT_EQ(page(INTERNAL_ERROR).text.rfind("An internal error occurred in the client software. "),
            0U);
  EXPECT_EQ(
      page(OK, "boom").text.rfind("An internal error occurred in the client software: boom. "), 0U);
  // Pages that always insert the detail keep an empty place.
  EXPECT_EQ(page(MISSING_PARAMETERS).text, "The parameter '' was not specified in input.");
}

// An empty support text is inserted as it is and not replaced by some default wording.
TEST_F(ErrorPageTest, EmptySupportLeavesItsPlaceEmptyAndTheUdtPagesAreOnePage) {
  // The last empty string is needed, as page() would otherwise pass "SUPPORT".
  const Page stun = page(STUN_ERROR, "", "", "");
  // The two spaces after "to" are the ones on either side of the empty support text.
  EXPECT_NE(stun.text.find("please report this to  to help us improve your experience. Thanks!"),
            std::string::npos);
  // The texts must be identical and only the code in the title may differ, so changing the wording
  // for one of these codes alone fails here.
  for (int code : {UDT_SOCKET_CREATION_ERROR, UDT_CONNECTION_ERROR}) {
    const Page other = page(code, "", "", "");
    EXPECT_EQ(other.text, stun.text);
    EXPECT_EQ(other.title, "Connection error (" + std::to_string(code) + ")");
  }
}

TEST_F(ErrorPageTest, DetailIsHtmlEscapedWhereverItIsInserted) {
  // Contains the five characters that matter in HTML text and quoted attributes: <, >, ', & and ".
  const std::string detail = "<script>alert('x')</script>&\"";
  // Each character is replaced exactly once. If the ampersand were replaced after the others,
  // "&lt;" would turn into "&amp;lt;" and the search below would fail.
  const std::string escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;";
  // Codes whose text shows the detail, among them one that is just a negative number and ends on
  // the unspecified page. The login pages are not listed, because they put the detail into a link,
  // where it is percent-encoded and would not match this escaped form. The list is kept by hand: a
  // new page that inserts the detail is covered only once its code is added.
  const int codes[] = {OK,
                       MICROSERVER_ADDR_MISMATCH,
                       NO_RSP_FROM_CONTROLLER,
                       MISSING_PARAMETERS,
                       PASSWORD_TOO_SHORT,
                       DATA_DIR_ACCESS_ERROR,
                       CERT_SIGNING_ERROR,
                       QUERY_MODEL_PARSE_ERROR,
                       QUERY_MODEL_PARAMETER_PARSE_ERROR,
                       GUIREP_BAD_STRUCTURE,
                       NO_ACTIVE_REQUEST,
                       INVALID_URL,
                       OTHER_TASK_ACTIVE,
                       QUERY_JSON_PARSE_ERROR,
                       UTARVO_APPLICATION_EXCEPTION,
                       UNSPECIFIED_ERROR,
                       -1};
  for (int code : codes) {
    SCOPED_TRACE(code);
    const Page p = page(code, detail);
    // Looks for the whole escaped string, so a page that drops or shortens the detail fails as
    // well.
    EXPECT_NE(p.text.find(escaped), std::string::npos) << p.text;
    // Needed besides the check above: a page that inserts the detail twice, escaped once and raw
    // once, would pass the first check alone.
    EXPECT_EQ(p.text.find("<script"), std::string::npos) << p.text;
  }
}

// On this page the detail is itself the address of the link, not a value inside one. It is
// therefore HTML-escaped but not percent-encoded, which would break the address.
TEST_F(ErrorPageTest, TheStatusLinkIsAQuotedAttribute) {
  const Page plain = page(OTHER_TASK_ACTIVE, "tarvo://self/status?id=3&x=1");
  // href() returns the attribute as written, so the ampersand between id and x still has its
  // escaped form. A browser turns it back into a plain & when it reads the attribute.
  EXPECT_EQ(href(plain.text, 0), "tarvo://self/status?id=3&amp;x=1");
  // Shows that the attribute and the tag close right before the link text.
  EXPECT_NE(plain.text.find("\">check status on (and abort)</a> that request."), std::string::npos);
  // A detail cannot end the attribute or add one.
  const Page hostile = page(OTHER_TASK_ACTIVE, "x\" onclick=\"steal()");
  // With a raw quote the result would be just "x", and onclick would have become an attribute of
  // its own.
  EXPECT_EQ(href(hostile.text, 0), "x&quot; onclick=&quot;steal()");
}

// The email and the detail are query values here, so they are percent-encoded. This also turns
// quotes and angle brackets into plain characters that mean nothing in HTML.
TEST_F(ErrorPageTest, LoginPagesLinkToResetAndSignUpWithEncodedValues) {
  for (int code :
       {CERT_ID_NOT_FOUND, CERT_FILE_NOT_FOUND, CERT_INVALID_PSW, PORTAL_LOGIN_FAILURE}) {
    SCOPED_TRACE(code);
    // For these pages the detail is the address the user wanted, which the sign-up link passes on
    // as url.
    const Page plain = page(code, "tarvo://dev1/x", "ann@example.com");
    EXPECT_EQ(plain.title, "Login Failed (" + std::to_string(code) + ")");
    // The reset link comes first and takes the email only: "@" becomes %40.
    EXPECT_EQ(href(plain.text, 0), "tarvo://self/reset?email=ann%40example.com");
    // Only the values are encoded. The & before url is the separator between the two parameters
    // and stays as it is, while ":" and "/" inside the address become %3A and %2F.
    EXPECT_EQ(href(plain.text, 1),
              "tarvo://self/install/signup?email=ann%40example.com&url=tarvo%3A%2F%2Fdev1%2Fx");

    // Values cannot add parameters, end the attribute or inject markup.
    const Page hostile = page(code, "tarvo://d/q?a=1&b=\"2\"", "a&b=c\"<i>@example.com");
    // An unencoded & would end the email after "a" and start a parameter named b. As %26 and %3D,
    // both characters stay part of the value.
    EXPECT_EQ(href(hostile.text, 0), "tarvo://self/reset?email=a%26b%3Dc%22%3Ci%3E%40example.com");
    // The question mark of the inner address becomes %3F and its own a=1&b= part is encoded too,
    // so the whole address arrives as the single value url.
    EXPECT_EQ(href(hostile.text, 1),
              "tarvo://self/install/signup?email=a%26b%3Dc%22%3Ci%3E%40example.com"
              "&url=tarvo%3A%2F%2Fd%2Fq%3Fa%3D1%26b%3D%222%22");
    // Searches the whole text, not only the links, in case the email is also shown elsewhere on
    // the page.
    EXPECT_EQ(hostile.text.find("<i>"), std::string::npos);
  }
  // This page has a single link and needs no detail. The space in the email must become %20, not
  // the plus sign used in form data.
  const Page inUse = page(EMAIL_ADDRESS_IN_USE, "", "b c@example.com");
  EXPECT_EQ(href(inUse.text, 0), "tarvo://self/reset?email=b%20c%40example.com");
}

TEST_F(ErrorPageTest, LinksAndPortsFollowTheConfiguration) {
  // Read after the fixture's configuration and while that one still exists, so the later values
  // must win. It is destroyed at the end of the test body, before the fixture's own. A page that
  // kept the scheme or a port from an earlier call would still show tarvo or 6000.
  test::TestConfiguration other({"urlScheme=myscheme", "controllerPort=7000", "gatewayPort=7001"});
  EXPECT_EQ(href(page(CERT_ID_NOT_FOUND, "", "e@x.org").text, 0),
            "myscheme://self/reset?email=e%40x.org");
  // Controller port first with UDP, then gateway port with TCP, so swapped ports fail. The two
  // spaces before "and" belong to the text.
  EXPECT_NE(page(NO_INTERNET_ACCESS).text.find("to ports 7000 (UDP)  and 7001 (TCP). Or your"),
            std::string::npos);
}

// Every page, title and text as a whole, with plain values in every place a value goes.
TEST_F(ErrorPageTest, EveryPageHasItsTitleAndText) {
  // The codes are written as numbers and not by name, so a constant that gets another number shows
  // up here as a wrong page. The neighbouring literals of a text are joined by the compiler
  // without anything in between, which is why each piece carries its own space at the end. Codes
  // that share a page, such as 1000004, 1000010 and 1000015, still have a row each, so one of them
  // cannot drift away unnoticed.
  const struct {
    int code;
    const char* title;
    const char* text;
  } cases[] = {
      {0, "Internal Error",
       "An internal error occurred in the client software: DETAIL. See the log file for more "
       "information and please contact support"},
      {2000025, "Internal Error",
       "An internal error occurred in the client software: DETAIL. See the log file for more "
       "information and please contact support"},
      {7000, "Connection aborted", "Connection request was aborted (OPERATION_IN_PROGRESS)"},
      {7003, "Request was aborted",
       "Request was explicitly aborted before response was retrieved."},
      {1000004, "Device Unavailable",
       "The requested device is currently not online. Make sure the device is turned on and is "
       "connected to the network."},
      {1000010, "Device Unavailable",
       "The requested device is currently not online. Make sure the device is turned on and is "
       "connected to the network."},
      {1000015, "Device Unavailable",
       "The requested device is currently not online. Make sure the device is turned on and is "
       "connected to the network."},
      {1000005, "Connection error",
       "There was a network problem when trying to connect to remote host (CONNECTION_ERROR). This "
       "is probably related to your firewall configuration - please report this to SUPPORT to help "
       "us improve your experience. Thanks!"},
      {1000006, "Connection error",
       "There was a network problem when trying to connect to remote host (CONNECTION_ERROR). This "
       "is probably related to your firewall configuration - please report this to SUPPORT to help "
       "us improve your experience. Thanks!"},
      {1000007, "Connection error",
       "There was a network problem when trying to connect to remote host (CONNECTION_ERROR). This "
       "is probably related to your firewall configuration - please report this to SUPPORT to help "
       "us improve your experience. Thanks!"},
      {1000011, "Access denied",
       "The remote computer has not granted access to you with the email address, you currently "
       "use. Please contact the device owner to be granted access to the device."},
      {1000012, "Remote peer rejected certificate",
       "The remote device could not verify the validity of your certificate and you have hence "
       "been denied access. You may try to create a new certificate, contact the device owner "
       "and/or contact SUPPORT to remedy this issue."},
      {1000014, "Server certificate invalid",
       "The validity of the device's certificate could not be verified. The device owner should "
       "probably install a new certificate. Also, you can contact SUPPORT for further assistance."},
      {1000016, "Connection problem",
       "Could not connect to target server. Please check the following: Do you have a valid "
       "network connection? Does the target server have a valid network connection? If the problem "
       "persists, please contact SUPPORT"},
      {1000017, "Device Connection Lost",
       "The device lost connection to its base station - please check your network connection."},
      {1000021, "Too many connections to micro server",
       "The micro server could not handle the request as there are currently too many concurrent "
       "connections open to it from different clients."},
      {1000022, "Micro Server Address Mismatch",
       "A micro server was found on the local network through a broadcast request, but it answered "
       "with an IP address that is not reachable from this workstation. The offending micro server "
       "address was DETAIL."},
      {1000023, "Not a Valid Host",
       "The hostname specified in the URL ('DETAIL') does not denote a valid resource, or its base "
       "station could not be reached. Did you mean to fetch an ordinary web address over HTTP, "
       "such as <tt>http://www.example.com/</tt>?"},
      {1000024, "Device Reboot",
       "The requested device is currently re-establishing it's connection. Please wait 10 seconds "
       "and then try again."},
      {1000026, "Operation Timed Out",
       "The operation did not complete within the configured time limit"},
      {1000027, "Self-signed Certs Not Allowed",
       "This server does not allow self-signed certificates - either install signed cert or change "
       "server configuration"},
      {1000028, "Access denied basestation", "The basestation did not grant you access."},
      {1000029, "Invalid key id", "The specified key id is not valid towards the target device"},
      {1000032, "PSK not supported by device",
       "The target device does not support PSK connect for secure local communication"},
      {1000033, "Connection Aborted", "The connection was aborted"},
      {1000034, "Bad Key", "The provided psk key does not match the one on the device"},
      {1000100, "Login Failed",
       "You could not be logged on to the network. Please verify that you specified an email "
       "address and password that matches your profile on the central server<p><a rel=\"external\" "
       "href=\"tarvo://self/reset?email=E\">Forgot your password</a>? Or maybe you haven't created "
       "an account yet? <a rel=\"external\" "
       "href=\"tarvo://self/install/signup?email=E&url=DETAIL\">Create account</a> - it's "
       "free!</p>"},
      {1000101, "Login Failed",
       "You could not be logged on to the network. Please verify that you specified an email "
       "address and password that matches your profile on the central server<p><a rel=\"external\" "
       "href=\"tarvo://self/reset?email=E\">Forgot your password</a>? Or maybe you haven't created "
       "an account yet? <a rel=\"external\" "
       "href=\"tarvo://self/install/signup?email=E&url=DETAIL\">Create account</a> - it's "
       "free!</p>"},
      {1000103, "Login Failed",
       "You could not be logged on to the network. Please verify that you specified an email "
       "address and password that matches your profile on the central server<p><a rel=\"external\" "
       "href=\"tarvo://self/reset?email=E\">Forgot your password</a>? Or maybe you haven't created "
       "an account yet? <a rel=\"external\" "
       "href=\"tarvo://self/install/signup?email=E&url=DETAIL\">Create account</a> - it's "
       "free!</p>"},
      {1000102, "Profile Error",
       "You could not be logged on to the network due to problems related to accessing your "
       "identity information on this machine. Please go to SUPPORT for assistance with creating a "
       "new certificate.</p>"},
      {1000104, "Profile Error",
       "You could not be logged on to the network due to problems related to accessing your "
       "identity information on this machine. Please go to SUPPORT for assistance with creating a "
       "new certificate.</p>"},
      {2000001, "Service unavailable",
       "Connected to device but no service available on device. Please make sure the correct "
       "software is running on the target device and it is possible to reach the forward "
       "destination (for instance, check that the Apache HTTP server running on the remote host)"},
      {2000002, "Parameter Missing", "The parameter 'DETAIL' was not specified in input."},
      {2000003, "Password Too Short",
       "The specified password was too short - you need to supply at least DETAIL characters."},
      {2000004, "Could not Access Data Directory",
       "Could not get access to the data directory 'DETAIL'. Please check that the parent "
       "directory exists and that you have write permissions to this directory. Contact SUPPORT if "
       "everything looks ok and the problem persists."},
      {2000005, "Could not Create Certificate",
       "An error occurred when creating your certificate request. Please contact SUPPORT."},
      {2000006, "Error Signing Certificate",
       "An error occurred when contacting the registration server to sign your certificate. "
       "DETAIL<p>Try again by clicking the link below - if the problem persists, contact SUPPORT."},
      {2000007, "Error Saving Certificate",
       "An error occurred when saving your signed certificate. If the problem persists, please "
       "contact SUPPORT."},
      {2000009, "Login Failed",
       "You could not be logged on to the network. Please verify that you specified an email "
       "address and password that matches your profile on the central server<p><a rel=\"external\" "
       "href=\"tarvo://self/reset?email=E\">Forgot your password</a>? Or maybe you haven't created "
       "an account yet? <a rel=\"external\" "
       "href=\"tarvo://self/install/signup?email=E&url=DETAIL\">Create account</a> - it's "
       "free!</p>"},
      {2000010, "Client error",
       "The client could not start its proxy server. Please contact SUPPORT."},
      {2000012, "Client error",
       "An error occurred in the client software when trying to handle a post request. Please "
       "contact SUPPORT."},
      {2000013, "Client error",
       "An error occurred in the client software when trying to handle a post request. Please "
       "contact SUPPORT."},
      {2000015, "Operation Timed Out",
       "The operation did not complete within the configured time limit"},
      {2000016, "Invalid port number", "Invalid tunnel TCP port number specified"},
      {2000017, "Tunnel creation error",
       "The tunnel could not be started, please see log file for details."},
      {2000018, "Port already in use",
       "The specified port is already in use, please choose another one."},
      {2000019, "Tunnel destruction error",
       "The tunnel could not be stopped, please see log file for details."},
      {2000020, "Device Registration Failed", "An error occurred when registering device"},
      {2000021, "Could not open device private key",
       "Invalid password specified, key file corrupt."},
      {2000023, "Query Model Parse Error",
       "Could not parse the query model file, utarvo_queries.xml. DETAIL"},
      {2000027, "No Such Request",
       "No definition was found for request 'DETAIL'. Please check the specified URL and/or "
       "contact your administrator to have an appropriate model file installed."},
      {2000028, "No Such Parameter", "Parameter 'DETAIL' not valid for this request"},
      {2000029, "Parameter parse error", "DETAIL"},
      {2000030, "Parameter missing", "DETAIL"},
      {2000031, "HTML Device Driver Download Failed",
       "Could not retrieve HTML Device Driver DETAIL, please see log file for details"},
      {2000032, "Error sending query",
       "An error occurred when sending a query to the device, please see log file for details."},
      {2000033, "Error receiving response",
       "An error occurred when receiving response from the device, please see log file for "
       "details."},
      {2000034, "Error decoding response", "Could not decode response received from the device"},
      {2000035, "No Active Request",
       "DETAIL failed as no appropriate request is currently active."},
      {2000036, "Received an unexpected number of bytes from device",
       "Received DETAIL bytes from device, this does not match the response model definition."},
      {2000037, "HTML Device Driver Installation Failed", "DETAIL"},
      {2000038, "Invalid HTML Device Driver Structure", "DETAIL"},
      {2000039, "File Not Found",
       "The requested file could not be found. URL of requested file was DETAIL"},
      {2000040, "Application File Missing",
       "A file is missing from the installation directory, please re-install the software. See log "
       "file for details and contact support if the problem persists."},
      {2000042, "Invalid URL", "Could not parse the URL '<tt>DETAIL</tt>'."},
      {2000043, "Another Request Already Active",
       "The request could not be completed as another request is already active. You may <a "
       "rel=\"external\" href=\"DETAIL\">check status on (and abort)</a> that request."},
      {2000044, "Unsupported object type", "DETAIL"},
      {2000045, "An error occurred when preparing TCP socket",
       "Please make sure you are not trying to listen on a port already in use - check the log "
       "file for details."},
      {2000046, "Could not find root certificate",
       "Please make sure your root certificate is installed correctly - download the plugin "
       "installation bundle and try again or check the log file for details."},
      {2000047, "Connection reset by peer",
       "The remote end has closed the connection. Please try again and/or check the log file for "
       "details."},
      {2000048, "No network detected",
       "It appears as if the network connection has been lost. Please re-establish network "
       "connection and try again."},
      {2000049, "No Internet Access",
       "Our servers could not be reached - it is likely your firewall (for instance, in your WiFi "
       "router) that blocks access. Please check your Internet connection and/or check your "
       "firewall settings (either yourself or your IT administrator): Your firewall must allow "
       "<em>outgoing</em> Internet access to ports 6000 (UDP)  and 6001 (TCP). Or your "
       "administrator must have enabled HTTP tunnelling (you then just need TCP port 80 open for "
       "outbound access)."},
      {2000050, "Error Communicating with Local Micro Device",
       "An error occurred when communicating with the local micro device - please verify that the "
       "device is turned on and is available on the same network as this client"},
      {2000051, "Invalid email address",
       "The email address you specified is not valid, please specify another one."},
      {2000052, "Email address in use",
       "The email address you specified is already in use. If you have previously registered using "
       "this address, you may <a rel=\"external\" href=\"tarvo://self/reset?email=E\">reset your "
       "password</a>."},
      {2000053, "Error Invoking Remote Operation",
       "The device did not recognize the specified query. Please contact your administrator or "
       "support: The query model and device implementation are not compatible, a wrong HTML device "
       "driver is used or a wrong hostname was used on the device, triggering download of a wrong "
       "HTML device driver"},
      {2000058, "Data exchange problem",
       "An error occurred when exchanging data with the remote device, please try again later."},
      {2000059, "Session key missing",
       "The session key is not present, and the security configuration for the html device driver "
       "requires a valid session key"},
      {2000060, "Session key invalid", "The session key given in the request is not valid"},
      {2000063, "Could not parse the json query",
       "The 'json' argument given in the query could not be parsed as valid JSON. The parsers "
       "error message is 'DETAIL'"},
      {2000064, "Parameter Empty", "No value specified for the parameter 'DETAIL'."},
      {2000065, "Error in device application",
       "Communication with the device succeeded, but the application on the device returned error "
       "code DETAIL"},
      {2000066, "Could not find query model",
       "The file utarvo_queries.xml is missing or unreadable."},
      {2000067, "RPC interface not set for host",
       "No RPC interface was set for host prior to attempting request."},
  };
  for (const auto& c : cases) {
    // Adds the code to the message of a failure, as the loop goes on after a mismatch and several
    // rows may fail in one run.
    SCOPED_TRACE(c.code);
    // The three values are plain capital letters, which neither HTML escaping nor percent-encoding
    // changes. They therefore appear in the expected texts exactly as passed, both in sentences
    // and in links.
    const Page p = page(c.code, "DETAIL", "E", "SUPPORT");
    // The table holds the title without its number: the row for 7000 expects "Connection aborted
    // (7000)".
    EXPECT_EQ(p.title, std::string(c.title) + " (" + std::to_string(c.code) + ")");
    // Compares the complete text, so a single changed space or tag in a page needs the same change
    // in its row.
    EXPECT_EQ(p.text, c.text);
  }
}

// The named codes without a page of their own get the unspecified page, naming the code.
TEST_F(ErrorPageTest, NamedCodesWithoutAPageGetTheUnspecifiedPage) {
  // None of these codes has a row in the table above: 7001 and 7002, for instance, fall between
  // its rows for 7000 and 7003. A code that is given its own page has to move from this list to
  // that table, or the test below fails for it.
  const int codes[] = {7001,    7002,    1000000, 1000001, 1000002, 1000003, 1000008,
                       1000009, 1000013, 1000018, 1000019, 1000020, 1000025, 2000000,
                       2000008, 2000011, 2000014, 2000022, 2000024, 2000026, 2000041,
                       2000054, 2000055, 2000056, 2000057, 2000061, 2000062, 3000000};
  for (int code : codes) {
    SCOPED_TRACE(code);
    const Page p = page(code, "DETAIL");
    EXPECT_EQ(p.title, "Unspecified error (" + std::to_string(code) + ")");
    // The name is fetched at run time, so this checks that the page uses it, not how it is
    // spelled. The detail takes the place in the brackets, and the code itself appears only in the
    // title.
    EXPECT_EQ(p.text, std::string("An unspecified error occurred in the client software: ") +
                          errorCodeName(code) + " (DETAIL). Please contact SUPPORT.");
  }
}

}  // namespace
}  // namespace tarvo
