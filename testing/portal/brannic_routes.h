// The desktop program's portal routes on a FakePortal, under "/api/v1.2": POST "/login" (a user
// table with passwords and 64 permission flags), "/keepAlive", "/logout", GET
// "/devices/<id>/0/Tarvouser" and "/Tarvouser" (the peer-to-peer user `User` and password
// `ID`). Tokens are "Bearer brannic-<n>"; the other routes want a live one in `Authorization`.
// Knobs make every following answer fail in one way. Thread-safe.
#pragma once

#include <bitset>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "portal/fake_portal.h"

namespace tarvo::testing {

class BrannicPortalRoutes {
 public:
  static constexpr const char* kBase = "/api/v1.2";

  struct User {
    std::string password;
    std::bitset<64> flags;
    std::string deviceUser;      // answered as `User`
    std::string devicePassword;  // answered as `ID`
  };
  struct Knobs {
    int status = 0;                  // answer every request with this status (0: normal)
    std::size_t flagCount = 64;      // flags sent in a login answer
    bool clearFlag10 = false;        // login answers with flag 10 clear
    bool omitAuthorization = false;  // login and keep-alive answers without the header
    bool emptyBody = false;          // 200 answers without a body
    bool stall = false;              // send the head, then hold the connection
  };

  // Installs the routes on `portal` (which must outlive this object's use).
  explicit BrannicPortalRoutes(FakePortal& portal);

  // A user that may use the datalogger (flag 10 set) unless `flags` says otherwise.
  void addUser(const std::string& name, const User& user);
  static User datalogUser(const std::string& password, const std::string& deviceUser,
                          const std::string& devicePassword);
  void setKnobs(const Knobs& knobs);
  // The last login body as received, for checks of its JSON.
  std::string lastLoginBody() const;
  std::size_t liveTokens() const;

 private:
  PortalAnswer login(const PortalRequest& request);
  PortalAnswer keepAlive(const PortalRequest& request);
  PortalAnswer logout(const PortalRequest& request);
  PortalAnswer credentials(const PortalRequest& request);
  // Applies the status and stall knobs; true when `answer` is final.
  bool knobbed(PortalAnswer& answer) const;
  std::string newToken();
  std::string userOfToken(const std::string& authorization) const;

  mutable std::mutex mutex_;
  std::map<std::string, User> users_;
  std::map<std::string, std::string> tokens_;  // "Bearer ..." -> user name
  Knobs knobs_;
  std::string lastLoginBody_;
  unsigned counter_ = 0;
};

}  // namespace tarvo::testing
