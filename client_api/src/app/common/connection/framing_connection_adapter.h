// An AbstractConnection over a Framing: forwards to the framing and maps its result codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/connection/abstract_connection.h"

namespace tarvo {

class ClientPeerConnectData;
enum class FramingResult : int;

class FramingConnectionAdapter : public AbstractConnection {
 public:
  // The name starts as the framing's id.
  FramingConnectionAdapter(std::shared_ptr<Framing> framing, bool microDevice);
  // Closes the framing: dropping the last reference to a connection ends it.
  ~FramingConnectionAdapter() override;

  // OK -> kOk, NONE_AVAIL -> kNoneAvailable, CLOSED -> kClosed, anything else -> kFailed.
  static int mapResult(FramingResult result);

  int waitForData(std::int64_t microseconds) override;
  int receive(std::uint8_t* buffer, std::size_t capacity, std::size_t& length,
              std::uint16_t* tag = nullptr) override;
  int send(const std::uint8_t* data, std::size_t length, std::uint16_t tag = 0) override;
  // True when the framing reports itself closed after the close.
  bool close() override;
  bool disconnect() override { return close(); }
  bool shutdown() override { return close(); }
  bool hasFraming() override { return true; }
  bool isClosed() override;
  bool isNotClosed() override { return !isClosed(); }
  bool isOpen() override;
  bool isOtherPeerMicroDevice() override;
  std::string getCustomUrl() override;
  // Logs at fatal level with a stack dump and ends the process with exit code 1.
  [[noreturn]] std::shared_ptr<Framing> framing() override;

  std::shared_ptr<Framing> getFraming() const { return framing_; }
  // "[" name " <" address ">]", or "[<" address ">]" without a name.
  std::string description() const;

 private:
  std::shared_ptr<Framing> framing_;
  const bool microDevice_;
};

// What a connect produced, as far as the adapter needs it.
struct AdapterSource {
  std::shared_ptr<Framing> framing;  // empty: the connect data built none
  bool stateNone = false;            // the connect data is in state U_NONE
  std::optional<std::string> version;
  std::optional<std::string> url;
  std::string printed;  // the connect data's printed form, for the trace line
};

// Builds the adapter (micro-device flag set) of a finished connect; false, with `connection`
// unchanged, when there is no framing or the connect data is in state U_NONE.
bool createAdapter(std::shared_ptr<AbstractConnection>& connection, const AdapterSource& source);

// Builds the framing of a connect data (its own createFraming, with a name prefix); empty when
// it has none.
using ConnectDataFraming =
    std::function<std::shared_ptr<Framing>(ClientPeerConnectData& data, const std::string& prefix)>;

// The adapter of a finished connect: the framing `makeFraming` builds from `data` with an empty
// prefix, the device's version and custom URL from its device information. False, with
// `connection` unchanged, when there is no framing or the connect data is in state U_NONE.
bool createAdapter(std::shared_ptr<AbstractConnection>& connection, ClientPeerConnectData& data,
                   const ConnectDataFraming& makeFraming);

}  // namespace tarvo
