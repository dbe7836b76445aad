// Loading a device's query model or whole interface document for a device page, with a
// failure turned into the error page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/client/impl/utarvo/query_model.h"

namespace tarvo {

class HtmlDeviceDriver;
class MagicContext;

// The session's driver for the context's URL; on failure the error page with the manager's
// code and text is the answer and the result is empty. A session without a driver manager
// counts as "no driver" (UNSPECIFIED_ERROR).
std::shared_ptr<HtmlDeviceDriver> driverOrReport(MagicContext& context);

// The driver's query model for the context's URL. On failure the error page is the answer
// (the manager's code; INVALID_URL for a URL without path; QUERY_MODEL_NO_SUCH_REQUEST for a
// name that is not a query of the driver) and the result is false.
bool queryModelOrReport(MagicContext& context, std::shared_ptr<const QueryModel>& model);

// The device's interface document ("utarvo_queries.xml" of its driver folder). False with
// DATA_DIR_ACCESS_ERROR, GUIREP_BAD_STRUCTURE (no document path), FILE_NOT_FOUND (unreadable)
// or the load's code with "Model file was " + path + ".".
bool loadInterfaceForUrl(const std::string& url, std::shared_ptr<const QueryModelMap>& models,
                         std::int32_t& error, std::string& errorText);
// loadInterfaceForUrl for the context's URL; on failure the error page is the answer.
bool loadInterfaceOrReport(MagicContext& context, std::shared_ptr<const QueryModelMap>& models);

// "_message": the note that the template at `path` is missing (the path HTML-escaped).
void setMissingTemplateMessage(MagicContext& context, const std::string& path);

}  // namespace tarvo
