// One installed device driver bundle loaded into memory: the query models of its query
// document, its manifest and the descriptor that locates its files below the per-user data
// directory. Loaded once, before anyone else sees it; read-only (and shared without locking)
// afterwards.
#pragma once

#include <memory>
#include <string>

#include "app/client/impl/html_dd/html_dd_descriptor.h"
#include "app/client/impl/html_dd/utarvo_manifest.h"
#include "app/client/impl/utarvo/query_model.h"

namespace tarvo {

class HtmlDeviceDriver {
 public:
  explicit HtmlDeviceDriver(std::shared_ptr<HtmlDeviceDriverDescriptor> descriptor);

  // Parses the query document into the query models, then reads "manifest.json" when there is
  // one (a default manifest otherwise). False when the document cannot be read ("Could not read
  // XML model file: " logged) or parsed (`status` from the parser, each reader message logged
  // with the prefix "Model parse error in document : "), when there is no install dir (`status`
  // GUIREP_BAD_STRUCTURE) or the manifest is rejected (`status` MANIFEST_PARSE_ERROR and
  // `errorText`). Models stored before a later failure stay.
  bool load(int& status, std::string& errorText);

  // The model named by the URL's path without its leading '/'; empty when there is none.
  // INVALID_URL in `status` (and empty) when the URL has no path.
  std::shared_ptr<const QueryModel> getQueryModel(const std::string& url, int& status) const;
  std::shared_ptr<UTarvoManifest> getManifest() const { return manifest; }
  // The bundle's static folder, empty when the descriptor cannot form it.
  std::string getStaticDir() const;
  std::shared_ptr<HtmlDeviceDriverDescriptor> getDescriptor() const { return descriptor; }
  std::string getDataDir() const { return dataDir; }

 private:
  std::string dataDir;
  std::shared_ptr<const QueryModelMap> queryModels;
  std::shared_ptr<UTarvoManifest> manifest;
  std::shared_ptr<HtmlDeviceDriverDescriptor> descriptor;
};

}  // namespace tarvo
