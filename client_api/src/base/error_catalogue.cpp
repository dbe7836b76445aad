#include "base/error_catalogue.h"

#include "util/http_utils.h"

#include <cstdio>
#include <sstream>

#include "base/configuration.h"
#include "base/nameutil.h"
#include "base/progress_event.h"
#include "comm/packet/nsi.h"

namespace tarvo {
namespace {

// Plain text into HTML text or a quoted attribute value.
std::string escapeHtml(const std::string& text) {
  std::string out;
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
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}


// What the page texts insert: the detail and e-mail as HTML, the account links built lazily
// (only their pages read the configuration).
struct PageInput {
  const std::string& email;
  const std::string& support;
  std::string detail;  // escaped

  std::string resetLink() const {
    return escapeHtml(Configuration::urlScheme()) +
           "://self/reset?email=" + urlEncode(email);
  }
  std::string signupLink(const std::string& rawDetail) const {
    return escapeHtml(Configuration::urlScheme()) +
           "://self/install/signup?email=" + urlEncode(email) +
           "&url=" + urlEncode(rawDetail);
  }
};

std::string internalErrorText(const PageInput& in) {
  std::string text = "An internal error occurred in the client software";
  if (!in.detail.empty()) text += ": " + in.detail;
  return text + ". See the log file for more information and please contact support";
}

std::string loginFailedText(const PageInput& in, const std::string& rawDetail) {
  return "You could not be logged on to the network. Please verify that you specified an email "
         "address and password that matches your profile on the central server"
         "<p><a rel=\"external\" href=\"" +
         in.resetLink() +
         "\">Forgot your password</a>? Or maybe you haven't created an account yet? "
         "<a rel=\"external\" href=\"" +
         in.signupLink(rawDetail) + "\">Create account</a> - it's free!</p>";
}

const char* const kTimedOutText = "The operation did not complete within the configured time limit";

void setPage(int code, std::string& title, std::string& text, const PageInput& in,
             const std::string& rawDetail) {
  const std::string& detail = in.detail;
  const std::string& support = in.support;
  switch (code) {
    case OK:
    case INTERNAL_ERROR:
      title = "Internal Error";
      text = internalErrorText(in);
      return;
    case IN_PROGRESS:
      title = "Connection aborted";
      text = "Connection request was aborted (OPERATION_IN_PROGRESS)";
      return;
    case USER_ABORT:
      title = "Request was aborted";
      text = "Request was explicitly aborted before response was retrieved.";
      return;

    case RESOLVER_ERROR:
    case UNKNOWN_SERVER:
    case MICROSERVER_NOT_KNOWN:
      title = "Device Unavailable";
      text =
          "The requested device is currently not online. Make sure the device is turned on and "
          "is connected to the network.";
      return;
    case STUN_ERROR:
    case UDT_SOCKET_CREATION_ERROR:
    case UDT_CONNECTION_ERROR:
      title = "Connection error";
      text =
          "There was a network problem when trying to connect to remote host "
          "(CONNECTION_ERROR). This is probably related to your firewall configuration - "
          "please report this to " +
          support + " to help us improve your experience. Thanks!";
      return;
    case ACCESS_DENIED:
      title = "Access denied";
      text =
          "The remote computer has not granted access to you with the email address, you "
          "currently use. Please contact the device owner to be granted access to the device.";
      return;
    case CANNOT_VERIFY_CLIENT_CERTIFICATE:
      title = "Remote peer rejected certificate";
      text =
          "The remote device could not verify the validity of your certificate and you have "
          "hence been denied access. You may try to create a new certificate, contact the "
          "device owner and/or contact " +
          support + " to remedy this issue.";
      return;
    case CANNOT_VERIFY_SERVER_CERTIFICATE:
      title = "Server certificate invalid";
      text =
          "The validity of the device's certificate could not be verified. The device owner "
          "should probably install a new certificate. Also, you can contact " +
          support + " for further assistance.";
      return;
    case CONNECTION_PROBLEM:
      title = "Connection problem";
      text =
          "Could not connect to target server. Please check the following: Do you have a valid "
          "network connection? Does the target server have a valid network connection? If the "
          "problem persists, please contact " +
          support;
      return;
    case ATTACH_LOST:
      title = "Device Connection Lost";
      text =
          "The device lost connection to its base station - please check your network "
          "connection.";
      return;
    case MICROSERVER_BUSY:
      title = "Too many connections to micro server";
      text =
          "The micro server could not handle the request as there are currently too many "
          "concurrent connections open to it from different clients.";
      return;
    case MICROSERVER_ADDR_MISMATCH:
      title = "Micro Server Address Mismatch";
      text =
          "A micro server was found on the local network through a broadcast request, but it "
          "answered with an IP address that is not reachable from this workstation. The "
          "offending micro server address was " +
          detail + ".";
      return;
    case NO_RSP_FROM_CONTROLLER:
      title = "Not a Valid Host";
      text = "The hostname specified in the URL ('" + detail +
             "') does not denote a valid resource, or its base station could not be reached. "
             "Did you mean to fetch an ordinary web address over HTTP, such as "
             "<tt>http://www.example.com/</tt>?";
      return;
    case MICROSERVER_REATTACHING:
      title = "Device Reboot";
      text =
          "The requested device is currently re-establishing it's connection. Please wait 10 "
          "seconds and then try again.";
      return;
    case CONNECT_TIMEOUT:
      title = "Operation Timed Out";
      text = kTimedOutText;
      return;
    case SELF_SIGNED_NOT_ALLOWED:
      title = "Self-signed Certs Not Allowed";
      text =
          "This server does not allow self-signed certificates - either install signed cert or "
          "change server configuration";
      return;
    case ACCESS_DENIED_BS:
      title = "Access denied basestation";
      text = "The basestation did not grant you access.";
      return;
    case 1000029:
      title = "Invalid key id";
      text = "The specified key id is not valid towards the target device";
      return;
    case 1000032:
      title = "PSK not supported by device";
      text = "The target device does not support PSK connect for secure local communication";
      return;
    case 1000033:
      title = "Connection Aborted";
      text = "The connection was aborted";
      return;
    case 1000034:
      title = "Bad Key";
      text = "The provided psk key does not match the one on the device";
      return;
    case CERT_ID_NOT_FOUND:
    case CERT_FILE_NOT_FOUND:
    case CERT_INVALID_PSW:
    case PORTAL_LOGIN_FAILURE:
      title = "Login Failed";
      text = loginFailedText(in, rawDetail);
      return;
    case CERT_FILE_INVALID:
    case CERT_KEY_FILE_MISSING:
      title = "Profile Error";
      text =
          "You could not be logged on to the network due to problems related to accessing your "
          "identity information on this machine. Please go to " +
          support + " for assistance with creating a new certificate.</p>";
      return;

    case HTTP_SERVER_UNAVAILABLE:
      title = "Service unavailable";
      text =
          "Connected to device but no service available on device. Please make sure the "
          "correct software is running on the target device and it is possible to reach the "
          "forward destination (for instance, check that the Apache HTTP server running on the "
          "remote host)";
      return;
    case MISSING_PARAMETERS:
      title = "Parameter Missing";
      text = "The parameter '" + detail + "' was not specified in input.";
      return;
    case PASSWORD_TOO_SHORT:
      title = "Password Too Short";
      text = "The specified password was too short - you need to supply at least " + detail +
             " characters.";
      return;
    case DATA_DIR_ACCESS_ERROR:
      title = "Could not Access Data Directory";
      text = "Could not get access to the data directory";
      if (!detail.empty()) text += " '" + detail + "'";
      text +=
          ". Please check that the parent directory exists and that you have write "
          "permissions to this directory. Contact " +
          support + " if everything looks ok and the problem persists.";
      return;
    case CERT_CREATION_ERROR:
      title = "Could not Create Certificate";
      text = "An error occurred when creating your certificate request. Please contact " + support +
             ".";
      return;
    case CERT_SIGNING_ERROR:
      title = "Error Signing Certificate";
      text =
          "An error occurred when contacting the registration server to sign your "
          "certificate. " +
          detail + "<p>Try again by clicking the link below - if the problem persists, contact " +
          support + ".";
      return;
    case CERT_SAVING_ERROR:
      title = "Error Saving Certificate";
      text =
          "An error occurred when saving your signed certificate. If the problem persists, "
          "please contact " +
          support + ".";
      return;
    case PROXY_COULD_NOT_START:
      title = "Client error";
      text = "The client could not start its proxy server. Please contact " + support + ".";
      return;
    case POST_DATA_RETRIEVAL_FAILED:
    case POST_DATA_SUBMISSION_FAILED:
      title = "Client error";
      text =
          "An error occurred in the client software when trying to handle a post request. "
          "Please contact " +
          support + ".";
      return;
    case TIME_OUT:
      title = "Operation Timed Out";
      text = kTimedOutText;
      return;
    case INVALID_PORT_NUMBER:
      title = "Invalid port number";
      text = "Invalid tunnel TCP port number specified";
      return;
    case TUNNEL_COULD_NOT_START:
      title = "Tunnel creation error";
      text = "The tunnel could not be started, please see log file for details.";
      return;
    case PORT_ALREADY_IN_USE:
      title = "Port already in use";
      text = "The specified port is already in use, please choose another one.";
      return;
    case TUNNEL_DESTRUCTION_ERROR:
      title = "Tunnel destruction error";
      text = "The tunnel could not be stopped, please see log file for details.";
      return;
    case DEVICE_REGISTRATION_FAILED:
      title = "Device Registration Failed";
      text = "An error occurred when registering device";
      return;
    case COULD_NOT_UNLOCK_DEVICE_KEY:
      title = "Could not open device private key";
      text = "Invalid password specified, key file corrupt.";
      return;
    case QUERY_MODEL_PARSE_ERROR:
      title = "Query Model Parse Error";
      text = "Could not parse the query model file, utarvo_queries.xml. " + detail;
      return;
    case QUERY_MODEL_NO_SUCH_REQUEST:
      title = "No Such Request";
      text = "No definition was found for request '" + detail +
             "'. Please check the specified URL and/or contact your administrator to have an "
             "appropriate model file installed.";
      return;
    case QUERY_MODEL_NO_SUCH_PARAMETER:
      title = "No Such Parameter";
      text = "Parameter '" + detail + "' not valid for this request";
      return;
    case QUERY_MODEL_PARAMETER_PARSE_ERROR:
      title = "Parameter parse error";
      text = detail;
      return;
    case QUERY_MODEL_MISSING_PARAMETER:
      title = "Parameter missing";
      text = detail;
      return;
    case GUIREP_DOWNLOAD_FAIL:
      title = "HTML Device Driver Download Failed";
      text =
          "Could not retrieve HTML Device Driver " + detail + ", please see log file for details";
      return;
    case QUERY_SEND_FAILURE:
      title = "Error sending query";
      text =
          "An error occurred when sending a query to the device, please see log file for "
          "details.";
      return;
    case QUERY_RESPONSE_RECV_FAILURE:
      title = "Error receiving response";
      text =
          "An error occurred when receiving response from the device, please see log file for "
          "details.";
      return;
    case QUERY_RESPONSE_DECODE_FAILURE:
      title = "Error decoding response";
      text = "Could not decode response received from the device";
      return;
    case NO_ACTIVE_REQUEST:
      title = "No Active Request";
      text = detail + " failed as no appropriate request is currently active.";
      return;
    case UNEXPECTED_RESPONSE_SIZE:
      title = "Received an unexpected number of bytes from device";
      text = "Received " + detail +
             " bytes from device, this does not match the response model "
             "definition.";
      return;
    case GUIREP_INSTALL_FAILED:
      title = "HTML Device Driver Installation Failed";
      text = detail;
      return;
    case GUIREP_BAD_STRUCTURE:
      title = "Invalid HTML Device Driver Structure";
      text = detail;
      return;
    case FILE_NOT_FOUND:
      title = "File Not Found";
      text = "The requested file could not be found. URL of requested file was " + detail;
      return;
    case INSTALLATION_FILE_MISSING:
      title = "Application File Missing";
      text =
          "A file is missing from the installation directory, please re-install the software. "
          "See log file for details and contact support if the problem persists.";
      return;
    case INVALID_URL:
      title = "Invalid URL";
      text = "Could not parse the URL '<tt>" + detail + "</tt>'.";
      return;
    case OTHER_TASK_ACTIVE:
      title = "Another Request Already Active";
      // The link is a quoted attribute, so a detail cannot add attributes or markup.
      text =
          "The request could not be completed as another request is already active. You may "
          "<a rel=\"external\" href=\"" +
          detail + "\">check status on (and abort)</a> that request.";
      return;
    case UNSUPPORTED_OBJECT_TYPE:
      title = "Unsupported object type";
      text = detail;
      return;
    case TCP_SOCKET_PROBLEM:
      title = "An error occurred when preparing TCP socket";
      text =
          "Please make sure you are not trying to listen on a port already in use - check the "
          "log file for details.";
      return;
    case ROOT_CERT_MISSING:
      title = "Could not find root certificate";
      text =
          "Please make sure your root certificate is installed correctly - download the plugin "
          "installation bundle and try again or check the log file for details.";
      return;
    case CONNECTION_RESET_BY_PEER:
      title = "Connection reset by peer";
      text =
          "The remote end has closed the connection. Please try again and/or check the log file "
          "for details.";
      return;
    case NO_NETWORK:
      title = "No network detected";
      text =
          "It appears as if the network connection has been lost. Please re-establish network "
          "connection and try again.";
      return;
    case NO_INTERNET_ACCESS:
      title = "No Internet Access";
      text =
          "Our servers could not be reached - it is likely your firewall (for instance, in your "
          "WiFi router) that blocks access. Please check your Internet connection and/or check "
          "your firewall settings (either yourself or your IT administrator): Your firewall "
          "must allow <em>outgoing</em> Internet access to ports " +
          std::to_string(Configuration::controllerPort()) + " (UDP) " + " and " +
          std::to_string(Configuration::gatewayPort()) +
          " (TCP). Or your administrator must have enabled HTTP tunnelling (you then just need "
          "TCP port 80 open for outbound access).";
      return;
    case LOCAL_MICRO_CONNECT_FAILED:
      title = "Error Communicating with Local Micro Device";
      text =
          "An error occurred when communicating with the local micro device - please verify "
          "that the device is turned on and is available on the same network as this client";
      return;
    case INVALID_EMAIL_ADDRESS:
      title = "Invalid email address";
      text = "The email address you specified is not valid, please specify another one.";
      return;
    case EMAIL_ADDRESS_IN_USE:
      title = "Email address in use";
      text =
          "The email address you specified is already in use. If you have previously "
          "registered using this address, you may <a rel=\"external\" href=\"" +
          in.resetLink() + "\">reset your password</a>.";
      return;
    case DEVICE_ERR_UNKNOWN_QUERY_ID:
      title = "Error Invoking Remote Operation";
      text =
          "The device did not recognize the specified query. Please contact your administrator "
          "or support: The query model and device implementation are not compatible, a wrong "
          "HTML device driver is used or a wrong hostname was used on the device, triggering "
          "download of a wrong HTML device driver";
      return;
    case DATA_TRANSMISSION_PROBLEM:
      title = "Data exchange problem";
      text =
          "An error occurred when exchanging data with the remote device, please try again "
          "later.";
      return;
    case SESSION_KEY_MISSING:
      title = "Session key missing";
      text =
          "The session key is not present, and the security configuration for the html device "
          "driver requires a valid session key";
      return;
    case SESSION_KEY_INVALID:
      title = "Session key invalid";
      text = "The session key given in the request is not valid";
      return;
    case QUERY_JSON_PARSE_ERROR:
      title = "Could not parse the json query";
      text =
          "The 'json' argument given in the query could not be parsed as valid JSON. The "
          "parsers error message is '" +
          detail + "'";
      return;
    case EMPTY_PARAMETER:
      title = "Parameter Empty";
      text = "No value specified for the parameter '" + detail + "'.";
      return;
    case UTARVO_APPLICATION_EXCEPTION:
      title = "Error in device application";
      text =
          "Communication with the device succeeded, but the application on the device "
          "returned error code " +
          detail;
      return;
    case QUERY_MODEL_MISSING:
      title = "Could not find query model";
      text = "The file utarvo_queries.xml is missing or unreadable.";
      return;
    case RPC_INTERFACE_NOT_SET:
      title = "RPC interface not set for host";
      text = "No RPC interface was set for host prior to attempting request.";
      return;
    case MISSING_PREPARE:
      title = "Prepare not invoked";
      text = "A prepare function was expected but not invoked";
      return;

    default:
      title = "Unspecified error";
      text = std::string("An unspecified error occurred in the client software: ") +
             errorCodeName(code);
      if (!detail.empty()) text += " (" + detail + ")";
      text += ". Please contact " + support + ".";
      return;
  }
}

}  // namespace

const char* errorCodeName(int code) {
  switch (code) {
#define TARVO_ERROR_NAME_CASE(name, value) \
  case value:                              \
    return #name;
    TARVO_INTERNAL_ERROR_CODES(TARVO_ERROR_NAME_CASE)
#undef TARVO_ERROR_NAME_CASE
    default:
      break;
  }
  // Per thread, and a ring, so that a few unnamed values can be used in one expression.
  constexpr int kRing = 8;
  thread_local char buffers[kRing][32];
  thread_local int nextBuffer = 0;
  char* buffer = buffers[nextBuffer];
  nextBuffer = (nextBuffer + 1) % kRing;
  std::snprintf(buffer, sizeof(buffers[0]), "UNKNOWN (%i)", code);
  return buffer;
}

bool errorPageTexts(int code, std::string& title, std::string& text, const std::string& email,
                    const std::string& support, const std::string& detail) {
  const PageInput input{email, support, escapeHtml(detail)};
  setPage(code, title, text, input, detail);
  title += " (" + std::to_string(code) + ")";
  return true;
}

const char* npErrorName(int code) {
  switch (code) {
    case NP_E_NOT_READY:
      return "NP_E_NOT_READY";
    case NP_E_NO_ACCESS:
      return "NP_E_NO_ACCESS";
    case NP_E_TOO_SMALL:
      return "NP_E_TOO_SMALL";
    case NP_E_TOO_LARGE:
      return "NP_E_TOO_LARGE";
    case NP_E_INV_QUERY_ID:
      return "NP_E_INV_QUERY_ID";
    case NP_E_RSP_TOO_LARGE:
      return "NP_E_RSP_TOO_LARGE";
    case NP_E_OUT_OF_RESOURCES:
      return "NP_E_OUT_OF_RESOURCES";
    case NP_E_SYSTEM_ERROR:
      return "NP_E_SYSTEM_ERROR";
    case NP_E_NO_QUERY_ID:
      return "NP_E_NO_QUERY_ID";
    default:
      return "UNKNOWN";
  }
}

int notifyCodeToErrorCode(unsigned notification, int defaultCode) {
  switch (notification) {
    case 0x8000:
      return LOCAL_MICRO_CONNECT_FAILED;
    case 0x8001:
      return UNKNOWN_SERVER;
    case 0x8002:
      return CANNOT_VERIFY_SERVER_CERTIFICATE;
    case 0x8003:
      return CANNOT_VERIFY_CLIENT_CERTIFICATE;
    case 0x8004:
      return ACCESS_DENIED;
    case 0x8005:
      return PROTOCOL_VERSION_CONFLICT;
    case 0x8006:
      return BAD_ID_IN_SERVER_CERTIFICATE;
    case 0x8007:
      return MICROSERVER_NOT_KNOWN;
    case 0x8008:
      return ENCRYPTION_MISMATCH;
    case 0x8009:
      return MICROSERVER_BUSY;
    case 0x800A:
      return UNSPECIFIED_ERROR;
    case 0x800B:
      return MICROSERVER_REATTACHING;
    case 0x800C:
      return SELF_SIGNED_NOT_ALLOWED;
    case 0x800D:
      return ACCESS_DENIED_BS;
    default:
      return defaultCode;
  }
}

std::string progressEventText(int kind, int value, const ProgressContext& context) {
  std::ostringstream out;
  out << context.nsi;
  if (!context.texts.empty()) {
    out << " [";
    for (std::size_t i = 0; i < context.texts.size(); ++i) {
      if (i != 0) out << ' ';
      if (context.texts[i] != nullptr) out << *context.texts[i];
    }
    out << ']';
  }
  if (kind >= 0 && kind <= 99) {
    out << " Progress: " << kind << '%';
  } else if (kind == 100) {
    out << " COMPLETED: " << errorCodeName(value);
  } else if (kind == 101) {
    out << " RETRANS, no: " << value;
  } else if (kind == 200) {
    out << " WARNING: " << errorCodeName(value);
  } else if (kind == 201) {
    out << " ABORT: " << errorCodeName(value);
  } else if (kind == -1) {
    out << " ERROR: " << errorCodeName(value);
  } else {
    out << " PROGRESS: '" << kind << "': " << errorCodeName(value);
  }
  out << " (" << fileBaseName(context.sourceFile.c_str()) << ':' << context.sourceLine << ')';
  return out.str();
}

}  // namespace tarvo
