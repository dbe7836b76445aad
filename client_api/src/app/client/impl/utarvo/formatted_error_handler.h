// The XML error handler used when an interface document or a driver's query document is
// loaded: it keeps one message per reader error, in arrival order, for the caller to build
// its own error text from. One handler belongs to one parse at a time.
#pragma once

#include <list>
#include <string>

#include "app/client/impl/utarvo/query_model.h"

namespace tarvo {

class FormattedErrorHandler : public TarvoXmlErrorHandler {
 public:
  // The prefix every kept message starts with.
  static constexpr const char* kPrefix = "Model parse error in document : ";

  bool isEmpty() const override { return messages.empty(); }
  void clear() override { messages.clear(); }
  void error(std::string text) override { messages.push_back(kPrefix + std::move(text)); }

  std::list<std::string> messages;
};

}  // namespace tarvo
