/*
 * Answers which MIME type belongs to a file-name extension, from one table shared by the process.
 * The table is filled while the single instance is constructed, before its pointer is published,
 * and is only read afterwards.
 */
#include "app/client/impl/magic/mime_types.h"

#include <atomic>
#include <mutex>

namespace tarvo {

class MimeTypesImpl {
 public:
  std::map<std::string, std::string> table{
      {"css", "text/css"},
      {"eot", "application/vnd.ms-fontobject"},
      {"gif", "image/gif"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "application/javascript"},
      {"json", "application/json"},
      {"otf", "application/x-font-otf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "application/x-font-ttf"},
      {"txt", "text/plain"},
      {"woff", "application/font-woff"},
      {"xml", "application/xml"},
  };
};

namespace {

std::atomic<MimeTypes*> theTable{nullptr};

}  // namespace

MimeTypes& MimeTypes::instance() {
  // Pairs with the release store below: a thread that sees the pointer also sees the filled table.
  if (MimeTypes* table = theTable.load(std::memory_order_acquire)) return *table;
  static std::mutex* mutex = new std::mutex;
  const std::lock_guard<std::mutex> guard(*mutex);
  // Checked again because another thread may have made the table while this one waited; the mutex
  // already gives the ordering, so relaxed is enough.
  MimeTypes* table = theTable.load(std::memory_order_relaxed);
  if (table == nullptr) {
    table = new MimeTypes;  // kept until the process ends
    theTable.store(table, std::memory_order_release);
  }
  return *table;
}

MimeTypes::MimeTypes() : impl_(std::make_unique<MimeTypesImpl>()) {}

// Defined here because unique_ptr needs the complete MimeTypesImpl to delete it.
MimeTypes::~MimeTypes() = default;

bool MimeTypes::lookup(std::string& mimeType, const std::string& extension) const {
  const auto it = impl_->table.find(extension);
  if (it == impl_->table.end()) return false;
  mimeType = it->second;
  return true;
}

}  // namespace tarvo
