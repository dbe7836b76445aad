// What a device URL handed to the built-in web server asks for: a device query, a query's
// input form, a page template or static file of the device's HTML driver, or the driver's
// query list. Classification looks at the session's driver for the URL and at the driver's
// static folder; a path that is no safe relative path is never looked up on disk.
#pragma once

#include <memory>
#include <ostream>
#include <string>

namespace tarvo {

class PostDataReceiverInterface;
class SessionInterface;

enum class RequestKind : int {
  DEVICE_REQUEST = 0,
  SHOW_FORM = 1,
  SHOW_TEMPLATE = 2,
  SHOW_STATIC_DATA = 3,
  SHOW_QUERY_LIST = 4,
  UNKNOWN_REQUEST = 5,
};

// Log lines print the number.
std::ostream& operator<<(std::ostream& out, RequestKind kind);

// The first rule that applies: a POST, or no driver for the URL: DEVICE_REQUEST; no path or
// "/": SHOW_QUERY_LIST; the query exactly "_show_form": SHOW_FORM; a query of the driver:
// DEVICE_REQUEST; an entry named path + ".tpt" in the driver's static folder: SHOW_TEMPLATE;
// an entry named by the path: SHOW_STATIC_DATA; otherwise UNKNOWN_REQUEST (also for a path
// that is no safe relative path). `postData` may be null.
RequestKind classifyRequest(const std::shared_ptr<SessionInterface>& session,
                            const std::string& url, PostDataReceiverInterface* postData);

// Whether the URL's path without its leading '/' may name a file below a driver's folder: no
// path at all (or "/") is safe; otherwise the web UI's safe-relative-path rule.
bool isSafeDevicePath(const std::string& url);

}  // namespace tarvo
