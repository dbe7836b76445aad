// The logger role of the fake device: installs on an RpcResponder an answer for each of the
// desktop program's twelve requests, made by a LoggerModel (register model, knobs, request log)
// and encoded as the interface document says. Knob answers: a short reply (the encoded values
// less their last byte), an error (a device exception, which the library reports as status 26
// with its error object), silence, a delay.
#pragma once

#include <memory>
#include <string>

#include "device/logger_model.h"
#include "device/rpc_responder.h"

namespace tarvo::testing {

// Loads `document` into `responder` and answers its queries from `model` (queries the logger
// does not know keep the responder's answers). False with a reason.
bool installLogger(RpcResponder& responder, const std::string& document,
                   std::shared_ptr<LoggerModel> model, std::string* error = nullptr);

}  // namespace tarvo::testing
