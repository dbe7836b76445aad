/*
 * Turns an internal error code into a page title and an HTML text by finding the code in a
 * constant table and filling in that row's template. errorPageTexts bundles the caller's values in
 * a PageInput, findPage picks the row or leaves the choice to the unspecified-error fallback, and
 * expand copies the template to the output, asking PageInput::value for each placeholder. The
 * detail is HTML-escaped once, before expansion starts, and inserted values are not scanned again.
 * Nothing is kept between calls: the table is constant, and configuration is read only for
 * placeholders that need it.
 */
#include "util/error_pages.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "util/http_utils.h"

namespace tarvo {
namespace {

// One page: the codes that show it, its title, and its text as a template. In a template,
// {detail}, {support}, {reset}, {signup}, {controllerPort} and {gatewayPort} stand for those
// values, and a part in [[ ]] appears only when the detail is not empty.
struct ErrorPage {
  // An initializer_list does not own its elements. Here the elements live as long as the static
  // table row that was initialised with them; a copy taken from a local ErrorPage would be left
  // pointing at a dead array once that local is gone.
  std::initializer_list<int> codes;
  // Taken literally: titles are not passed through expand, so a placeholder written here would
  // show up unreplaced. The code number is appended later and does not belong in the table.
  const char* title;
  // This is HTML, so tags reach the page as written and a literal ampersand or less-than sign has
  // to be spelled as an entity. There is no way to escape "{" or "[[" in a template; both always
  // start a replacement.
  const char* text;
};

// Rows may stand in any order as long as no code is listed twice, because the first match wins and
// a later row for the same code would never be shown. OK shares the internal error row, so asking
// for a page with that code still gives a definite text instead of the unspecified one. A {detail}
// outside [[ ]] is simply replaced by nothing when the detail is empty: MISSING_PARAMETERS then
// reads "The parameter '' was not specified in input."
const ErrorPage kPages[] = {
    {{OK, INTERNAL_ERROR},
     "Internal Error",
     "An internal error occurred in the client software[[: {detail}]]. See the log file for more "
     "information and please contact support"},
    {{IN_PROGRESS}, "Connection aborted", "Connection request was aborted (OPERATION_IN_PROGRESS)"},
    {{USER_ABORT},
     "Request was aborted",
     "Request was explicitly aborted before response was retrieved."},
    {{RESOLVER_ERROR, UNKNOWN_SERVER, MICROSERVER_NOT_KNOWN},
     "Device Unavailable",
     "The requested device is currently not online. Make sure the device is turned on and is "
     "connected to the network."},
    {{STUN_ERROR, UDT_SOCKET_CREATION_ERROR, UDT_CONNECTION_ERROR},
     "Connection error",
     "There was a network problem when trying to connect to remote host (CONNECTION_ERROR). This "
     "is probably related to your firewall configuration - please report this to {support} to help "
     "us improve your experience. Thanks!"},
    {{ACCESS_DENIED},
     "Access denied",
     "The remote computer has not granted access to you with the email address, you currently use. "
     "Please contact the device owner to be granted access to the device."},
    {{CANNOT_VERIFY_CLIENT_CERTIFICATE},
     "Remote peer rejected certificate",
     "The remote device could not verify the validity of your certificate and you have hence been "
     "denied access. You may try to create a new certificate, contact the device owner and/or "
     "contact {support} to remedy this issue."},
    {{CANNOT_VERIFY_SERVER_CERTIFICATE},
     "Server certificate invalid",
     "The validity of the device's certificate could not be verified. The device owner should "
     "probably install a new certificate. Also, you can contact {support} for further assistance."},
    {{CONNECTION_PROBLEM},
     "Connection problem",
     "Could not connect to target server. Please check the following: Do you have a valid network "
     "connection? Does the target server have a valid network connection? If the problem persists, "
     "please contact {support}"},
    {{ATTACH_LOST},
     "Device Connection Lost",
     "The device lost connection to its base station - please check your network connection."},
    {{MICROSERVER_BUSY},
     "Too many connections to micro server",
     "The micro server could not handle the request as there are currently too many concurrent "
     "connections open to it from different clients."},
    {{MICROSERVER_ADDR_MISMATCH},
     "Micro Server Address Mismatch",
     "A micro server was found on the local network through a broadcast request, but it answered "
     "with an IP address that is not reachable from this workstation. The offending micro server "
     "address was {detail}."},
    {{NO_RSP_FROM_CONTROLLER},
     "Not a Valid Host",
     "The hostname specified in the URL ('{detail}') does not denote a valid resource, or its base "
     "station could not be reached. Did you mean to fetch an ordinary web address over HTTP, such "
     "as <tt>http://www.example.com/</tt>?"},
    {{MICROSERVER_REATTACHING},
     "Device Reboot",
     "The requested device is currently re-establishing it's connection. Please wait 10 seconds "
     "and then try again."},
    {{CONNECT_TIMEOUT},
     "Operation Timed Out",
     "The operation did not complete within the configured time limit"},
    {{SELF_SIGNED_NOT_ALLOWED},
     "Self-signed Certs Not Allowed",
     "This server does not allow self-signed certificates - either install signed cert or change "
     "server configuration"},
    {{ACCESS_DENIED_BS}, "Access denied basestation", "The basestation did not grant you access."},
    {{1000029}, "Invalid key id", "The specified key id is not valid towards the target device"},
    {{1000032},
     "PSK not supported by device",
     "The target device does not support PSK connect for secure local communication"},
    {{1000033}, "Connection Aborted", "The connection was aborted"},
    {{1000034}, "Bad Key", "The provided psk key does not match the one on the device"},
    {{CERT_ID_NOT_FOUND, CERT_FILE_NOT_FOUND, CERT_INVALID_PSW, PORTAL_LOGIN_FAILURE},
     "Login Failed",
     "You could not be logged on to the network. Please verify that you specified an email address "
     "and password that matches your profile on the central server<p><a rel=\"external\" "
     "href=\"{reset}\">Forgot your password</a>? Or maybe you haven't created an account yet? <a "
     "rel=\"external\" href=\"{signup}\">Create account</a> - it's free!</p>"},
    {{CERT_FILE_INVALID, CERT_KEY_FILE_MISSING},
     "Profile Error",
     "You could not be logged on to the network due to problems related to accessing your identity "
     "information on this machine. Please go to {support} for assistance with creating a new "
     "certificate.</p>"},
    {{HTTP_SERVER_UNAVAILABLE},
     "Service unavailable",
     "Connected to device but no service available on device. Please make sure the correct "
     "software is running on the target device and it is possible to reach the forward destination "
     "(for instance, check that the Apache HTTP server running on the remote host)"},
    {{MISSING_PARAMETERS},
     "Parameter Missing",
     "The parameter '{detail}' was not specified in input."},
    {{PASSWORD_TOO_SHORT},
     "Password Too Short",
     "The specified password was too short - you need to supply at least {detail} characters."},
    {{DATA_DIR_ACCESS_ERROR},
     "Could not Access Data Directory",
     "Could not get access to the data directory[[ '{detail}']]. Please check that the parent "
     "directory exists and that you have write permissions to this directory. Contact {support} if "
     "everything looks ok and the problem persists."},
    {{CERT_CREATION_ERROR},
     "Could not Create Certificate",
     "An error occurred when creating your certificate request. Please contact {support}."},
    {{CERT_SIGNING_ERROR},
     "Error Signing Certificate",
     "An error occurred when contacting the registration server to sign your certificate. "
     "{detail}<p>Try again by clicking the link below - if the problem persists, contact "
     "{support}."},
    {{CERT_SAVING_ERROR},
     "Error Saving Certificate",
     "An error occurred when saving your signed certificate. If the problem persists, please "
     "contact {support}."},
    {{PROXY_COULD_NOT_START},
     "Client error",
     "The client could not start its proxy server. Please contact {support}."},
    {{POST_DATA_RETRIEVAL_FAILED, POST_DATA_SUBMISSION_FAILED},
     "Client error",
     "An error occurred in the client software when trying to handle a post request. Please "
     "contact {support}."},
    {{TIME_OUT},
     "Operation Timed Out",
     "The operation did not complete within the configured time limit"},
    {{INVALID_PORT_NUMBER}, "Invalid port number", "Invalid tunnel TCP port number specified"},
    {{TUNNEL_COULD_NOT_START},
     "Tunnel creation error",
     "The tunnel could not be started, please see log file for details."},
    {{PORT_ALREADY_IN_USE},
     "Port already in use",
     "The specified port is already in use, please choose another one."},
    {{TUNNEL_DESTRUCTION_ERROR},
     "Tunnel destruction error",
     "The tunnel could not be stopped, please see log file for details."},
    {{DEVICE_REGISTRATION_FAILED},
     "Device Registration Failed",
     "An error occurred when registering device"},
    {{COULD_NOT_UNLOCK_DEVICE_KEY},
     "Could not open device private key",
     "Invalid password specified, key file corrupt."},
    {{QUERY_MODEL_PARSE_ERROR},
     "Query Model Parse Error",
     "Could not parse the query model file, utarvo_queries.xml. {detail}"},
    {{QUERY_MODEL_NO_SUCH_REQUEST},
     "No Such Request",
     "No definition was found for request '{detail}'. Please check the specified URL and/or "
     "contact your administrator to have an appropriate model file installed."},
    {{QUERY_MODEL_NO_SUCH_PARAMETER},
     "No Such Parameter",
     "Parameter '{detail}' not valid for this request"},
    {{QUERY_MODEL_PARAMETER_PARSE_ERROR}, "Parameter parse error", "{detail}"},
    {{QUERY_MODEL_MISSING_PARAMETER}, "Parameter missing", "{detail}"},
    {{GUIREP_DOWNLOAD_FAIL},
     "HTML Device Driver Download Failed",
     "Could not retrieve HTML Device Driver {detail}, please see log file for details"},
    {{QUERY_SEND_FAILURE},
     "Error sending query",
     "An error occurred when sending a query to the device, please see log file for details."},
    {{QUERY_RESPONSE_RECV_FAILURE},
     "Error receiving response",
     "An error occurred when receiving response from the device, please see log file for details."},
    {{QUERY_RESPONSE_DECODE_FAILURE},
     "Error decoding response",
     "Could not decode response received from the device"},
    {{NO_ACTIVE_REQUEST},
     "No Active Request",
     "{detail} failed as no appropriate request is currently active."},
    {{UNEXPECTED_RESPONSE_SIZE},
     "Received an unexpected number of bytes from device",
     "Received {detail} bytes from device, this does not match the response model definition."},
    {{GUIREP_INSTALL_FAILED}, "HTML Device Driver Installation Failed", "{detail}"},
    {{GUIREP_BAD_STRUCTURE}, "Invalid HTML Device Driver Structure", "{detail}"},
    {{FILE_NOT_FOUND},
     "File Not Found",
     "The requested file could not be found. URL of requested file was {detail}"},
    {{INSTALLATION_FILE_MISSING},
     "Application File Missing",
     "A file is missing from the installation directory, please re-install the software. See log "
     "file for details and contact support if the problem persists."},
    {{INVALID_URL}, "Invalid URL", "Could not parse the URL '<tt>{detail}</tt>'."},
    {{OTHER_TASK_ACTIVE},
     "Another Request Already Active",
     "The request could not be completed as another request is already active. You may <a "
     "rel=\"external\" href=\"{detail}\">check status on (and abort)</a> that request."},
    {{UNSUPPORTED_OBJECT_TYPE}, "Unsupported object type", "{detail}"},
    {{TCP_SOCKET_PROBLEM},
     "An error occurred when preparing TCP socket",
     "Please make sure you are not trying to listen on a port already in use - check the log file "
     "for details."},
    {{ROOT_CERT_MISSING},
     "Could not find root certificate",
     "Please make sure your root certificate is installed correctly - download the plugin "
     "installation bundle and try again or check the log file for details."},
    {{CONNECTION_RESET_BY_PEER},
     "Connection reset by peer",
     "The remote end has closed the connection. Please try again and/or check the log file for "
     "details."},
    {{NO_NETWORK},
     "No network detected",
     "It appears as if the network connection has been lost. Please re-establish network "
     "connection and try again."},
    {{NO_INTERNET_ACCESS},
     "No Internet Access",
     "Our servers could not be reached - it is likely your firewall (for instance, in your WiFi "
     "router) that blocks access. Please check your Internet connection and/or check your firewall "
     "settings (either yourself or your IT administrator): Your firewall must allow "
     "<em>outgoing</em> Internet access to ports {controllerPort} (UDP)  and {gatewayPort} (TCP). "
     "Or your administrator must have enabled HTTP tunnelling (you then just need TCP port 80 open "
     "for outbound access)."},
    {{LOCAL_MICRO_CONNECT_FAILED},
     "Error Communicating with Local Micro Device",
     "An error occurred when communicating with the local micro device - please verify that the "
     "device is turned on and is available on the same network as this client"},
    {{INVALID_EMAIL_ADDRESS},
     "Invalid email address",
     "The email address you specified is not valid, please specify another one."},
    {{EMAIL_ADDRESS_IN_USE},
     "Email address in use",
     "The email address you specified is already in use. If you have previously registered using "
     "this address, you may <a rel=\"external\" href=\"{reset}\">reset your password</a>."},
    {{DEVICE_ERR_UNKNOWN_QUERY_ID},
     "Error Invoking Remote Operation",
     "The device did not recognize the specified query. Please contact your administrator or "
     "support: The query model and device implementation are not compatible, a wrong HTML device "
     "driver is used or a wrong hostname was used on the device, triggering download of a wrong "
     "HTML device driver"},
    {{DATA_TRANSMISSION_PROBLEM},
     "Data exchange problem",
     "An error occurred when exchanging data with the remote device, please try again later."},
    {{SESSION_KEY_MISSING},
     "Session key missing",
     "The session key is not present, and the security configuration for the html device driver "
     "requires a valid session key"},
    {{SESSION_KEY_INVALID},
     "Session key invalid",
     "The session key given in the request is not valid"},
    {{QUERY_JSON_PARSE_ERROR},
     "Could not parse the json query",
     "The 'json' argument given in the query could not be parsed as valid JSON. The parsers error "
     "message is '{detail}'"},
    {{EMPTY_PARAMETER}, "Parameter Empty", "No value specified for the parameter '{detail}'."},
    {{UTARVO_APPLICATION_EXCEPTION},
     "Error in device application",
     "Communication with the device succeeded, but the application on the device returned error "
     "code {detail}"},
    {{QUERY_MODEL_MISSING},
     "Could not find query model",
     "The file utarvo_queries.xml is missing or unreadable."},
    {{RPC_INTERFACE_NOT_SET},
     "RPC interface not set for host",
     "No RPC interface was set for host prior to attempting request."},
    {{MISSING_PREPARE}, "Prepare not invoked", "A prepare function was expected but not invoked"},
};

// Every other code, named or not.
const char* const kUnspecifiedTitle = "Unspecified error";
// The only template that uses {name}, because here no row describes the code and its name has to
// identify the error. With the detail "disk full" the optional part becomes " (disk full)";
// without a detail the sentence runs from the name straight to the full stop.
const char* const kUnspecifiedText =
    "An unspecified error occurred in the client software: {name}[[ ({detail})]]. Please contact "
    "{support}.";

// Plain text into HTML text or a quoted attribute value.
std::string escapeHtml(const std::string& text) {
  // One pass over the raw characters, so the ampersands of the entities added here are not escaped
  // again. Calling this on text that is already escaped does change it: "&amp;" would become
  // "&amp;amp;" and show as "&amp;" on the page.
  std::string out;
  // Only a lower bound, since each escaped character grows to four or more; the string still
  // reallocates when needed.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Quotes matter because {detail} is also placed inside a double-quoted href, on the
      // OTHER_TASK_ACTIVE page; a raw quote in the detail would end that attribute early.
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Works byte by byte and still keeps UTF-8 intact, because the bytes of a multi-byte
        // character never equal one of the ASCII characters above.
        out += c;
    }
  }
  return out;
}

// What the templates insert. The links and ports read the configuration, so they are built
// only for the pages that show them.
struct PageInput {
  // PageInput is filled by position in errorPageTexts, so the order of these members matters. Four
  // of them are strings, and swapping two would still compile while putting values in the wrong
  // places.
  int code;
  // The three references point at the caller's arguments, so a PageInput must not outlive the
  // errorPageTexts call that builds it.
  const std::string& email;
  // Inserted without escaping because it is expected to be HTML already, for instance a link.
  // Plain text has to be escaped by the caller first.
  const std::string& support;
  // Kept beside the escaped copy for the signup link, which needs URL encoding of the original
  // text.
  const std::string& rawDetail;
  std::string detail;  // escaped

  // Names are matched exactly, including case. expand appends the result unchanged, so a new
  // branch must do its own escaping or URL encoding for the place where the value will stand.
  std::string value(const std::string& name) const {
    if (name == "detail") return detail;
    if (name == "support") return support;
    if (name == "name") return errorCodeName(code);
    if (name == "reset") {
      // The template puts this inside a quoted href, hence the HTML escaping of the scheme and the
      // URL encoding of the email; an ampersand in the email would otherwise start a new query
      // parameter.
      return escapeHtml(Configuration::urlScheme()) + "://self/reset?email=" + urlEncode(email);
    }
    if (name == "signup") {
      // Encodes rawDetail, not detail: with the escaped copy, a detail of "a&b" would reach the
      // signup page as "a&amp;b" after URL decoding.
      return escapeHtml(Configuration::urlScheme()) +
             "://self/install/signup?email=" + urlEncode(email) + "&url=" + urlEncode(rawDetail);
    }
    if (name == "controllerPort") return std::to_string(Configuration::controllerPort());
    if (name == "gatewayPort") return std::to_string(Configuration::gatewayPort());
    return "{" + name + "}";  // a fault of the table, visible on the page
  }
};

// Appends to out without clearing it, which lets the recursive call for an optional part continue
// the same output. Each turn of the loop copies plain text up to the next marker, handles that
// marker and moves pos past it, so the loop always advances. An empty pattern adds nothing.
void expand(const std::string& pattern, const PageInput& in, std::string& out) {
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const std::size_t brace = pattern.find('{', pos);
    const std::size_t optional = pattern.find("[[", pos);
    // npos is the largest size_t value, so the minimum is the nearer marker when one or both
    // exist, and npos only when neither is left.
    const std::size_t next = std::min(brace, optional);
    // With next at npos the count is larger than the remaining text, and append limits it to the
    // end of the pattern; that copies the tail before the return below.
    out.append(pattern, pos, next - pos);
    if (next == std::string::npos) return;
    if (next == optional) {
      // The first "]]" closes the part, so optional parts cannot be nested. In "[[a[[b]]c]]" the
      // inner pattern is "a[[b", which yields just "a", and "c]]" is then copied as plain text.
      const std::size_t end = pattern.find("]]", optional + 2);
      // An unclosed "[[" ends the expansion, and everything from the marker on is left out.
      if (end == std::string::npos) return;
      // Spaces and punctuation that belong to the detail sit inside the brackets so that they
      // vanish with it. "directory[[ '{detail}']]. Please" gives "directory '/data'. Please" for
      // the detail "/data", and "directory. Please" for an empty one.
      if (!in.detail.empty()) expand(pattern.substr(optional + 2, end - optional - 2), in, out);
      // The part is skipped in the outer pattern whether or not it was expanded; otherwise its
      // text would be copied a second time.
      pos = end + 2;
      continue;
    }
    const std::size_t close = pattern.find('}', brace + 1);
    // As with "[[", a brace without its partner drops the rest of the pattern.
    if (close == std::string::npos) return;
    // The value goes straight to the output and is never searched for markers, so a detail
    // containing "{support}" or "[[" appears literally on the page.
    out += in.value(pattern.substr(brace + 1, close - brace - 1));
    pos = close + 1;
  }
}

// A linear search is enough, since it runs once per page built. The pointer leads into the static
// table, so it stays valid for the whole run and must not be deleted; null means that no row lists
// the code.
const ErrorPage* findPage(int code) {
  for (const ErrorPage& page : kPages) {
    for (int listed : page.codes) {
      if (listed == code) return &page;
    }
  }
  return nullptr;
}

}  // namespace

// title and text must be different strings from email, support and detail. Both are overwritten
// before the template is expanded, while the input still refers to the caller's originals, so a
// shared string would lose its value before it is inserted.
bool errorPageTexts(int code, std::string& title, std::string& text, const std::string& email,
                    const std::string& support, const std::string& detail) {
  // The detail is escaped here, once, for all uses in the template; the raw one goes in just
  // before it.
  const PageInput input{code, email, support, detail, escapeHtml(detail)};
  const ErrorPage* page = findPage(code);
  title = page != nullptr ? page->title : kUnspecifiedTitle;
  // For code 1000033 the title becomes "Connection Aborted (1000033)". The fallback title gets its
  // number the same way.
  title += " (" + std::to_string(code) + ")";
  // Needed because expand only appends; text left from an earlier call would otherwise stay in
  // front of the new page.
  text.clear();
  expand(page != nullptr ? page->text : kUnspecifiedText, input, text);
  // A code without a row is no failure, as the fallback has filled both strings by now.
  return true;
}

}  // namespace tarvo
