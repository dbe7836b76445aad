/*
 * Turns an error that cannot reach a user into a log line and a closed connection, and returns the
 * result of the close, or false when the connection is null.
 */
#include "app/client/impl/proxy/error_handling_strategy.h"

#include "app/common/connection/abstract_connection.h"
#include "base/error_catalogue.h"
#include "base/log.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

bool LogAndCloseErrorHandlingStrategy::handleError(
    const std::shared_ptr<AbstractConnection>& connection, std::int32_t error) {
  TLOG(error) << "A connection error occurred that can not be communicated to user in any way "
                 "(we just close the client connection): "
              << errorCodeName(error);
  return connection ? connection->close() : false;
}

}  // namespace tarvo
