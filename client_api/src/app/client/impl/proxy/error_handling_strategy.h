// What a tunnel does with a connection error that no API caller can be told about. Each
// listener start makes one strategy and hands the same object to all of its workers.
#pragma once

#include <cstdint>
#include <memory>

namespace tarvo {

class AbstractConnection;

class ErrorHandlingStrategyInterface {
 public:
  virtual ~ErrorHandlingStrategyInterface() = default;
  // Deals with `error` on `connection`; the result says whether that succeeded.
  virtual bool handleError(const std::shared_ptr<AbstractConnection>& connection,
                           std::int32_t error) = 0;
};

// Logs the error by its catalogue name and closes the connection.
class LogAndCloseErrorHandlingStrategy : public ErrorHandlingStrategyInterface {
 public:
  bool handleError(const std::shared_ptr<AbstractConnection>& connection,
                   std::int32_t error) override;
};

}  // namespace tarvo
