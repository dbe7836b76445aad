// Helpers of the query model tests: loading a document, encoding a request, a handler that
// keeps the reader's messages.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/query_model.h"
#include "support/hex.h"
#include "util/buffer.h"

namespace tarvo::test {

class CollectingHandler : public TarvoXmlErrorHandler {
 public:
  bool isEmpty() const override { return messages.empty(); }
  void clear() override { messages.clear(); }
  void error(std::string text) override { messages.push_back(std::move(text)); }
  std::vector<std::string> messages;
};

// The map of a document that must load (throws otherwise, so a broken fixture shows at once).
inline std::shared_ptr<const QueryModelMap> loadDocument(const std::string& document) {
  CollectingHandler handler;
  std::int32_t error = 0;
  auto map = QueryModelFactory(document, &handler).load(error);
  if (!map) throw std::runtime_error("fixture document refused: " + document);
  return map;
}

inline std::shared_ptr<const QueryModel> modelOf(const std::shared_ptr<const QueryModelMap>& map,
                                                 const std::string& name) {
  const auto found = map->find(name);
  if (found == map->end()) throw std::runtime_error("no query " + name);
  return found->second;
}

// The request body in a buffer of `room` bytes; empty when it does not fit.
inline Bytes encodeRequest(const QueryInstance& instance, std::size_t room = 1500) {
  std::vector<std::uint8_t> storage(room);
  OBuffer out(storage.data(), storage.size());
  if (!instance.request().encode(out)) return {};
  storage.resize(out.used());
  return storage;
}

}  // namespace tarvo::test
