// The crypto library's set-up at library load and its clean-up at unload.
//
// OpenSSL 3 locks internally, so no locking callback or lock table is installed; the one static
// instance loads the algorithms and error texts before any export can run.
#pragma once

namespace tarvo {

class OpenSslGlobalInit {
 public:
  OpenSslGlobalInit();
  ~OpenSslGlobalInit();
  OpenSslGlobalInit(const OpenSslGlobalInit&) = delete;
  OpenSslGlobalInit& operator=(const OpenSslGlobalInit&) = delete;

  // True once the static instance has set the crypto library up (and before its clean-up).
  static bool ready();
};

}  // namespace tarvo
