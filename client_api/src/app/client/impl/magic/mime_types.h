// The MIME types under which the web UI sends files, by file-name extension (without the dot,
// case-sensitive). Process-wide, made on first use under a mutex; read-only afterwards, so
// lookups take no lock.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace tarvo {

class MimeTypesImpl;

// JSONP answers (a callback around JSON) are script: sent as script, a browser never renders
// them as a page.
constexpr const char* kJsonpMimeType = "application/javascript";
// JSON answers, error objects included.
constexpr const char* kJsonMimeType = "application/json";

class MimeTypes {
 public:
  static MimeTypes& instance();
  virtual ~MimeTypes();

  // True with `mimeType` set when the table has `extension`; else false, `mimeType` unchanged.
  bool lookup(std::string& mimeType, const std::string& extension) const;

 private:
  MimeTypes();
  std::unique_ptr<MimeTypesImpl> impl_;
};

}  // namespace tarvo
