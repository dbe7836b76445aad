/*
 * Plays the server side of a login portal for tests, keeping users and live tokens in memory. A
 * login checks the password and hands out a token in the Authorization header; keep-alive swaps it
 * for a new one, logout drops it, and the credential routes answer only to a live one. Knobs set
 * by the test can force failures or odd replies. One mutex guards all of this state, and each
 * handler holds it from start to end.
 */
#include "portal/brannic_routes.h"

#include <json/json.h>

#include <memory>

namespace tarvo::testing {

namespace {
// Empty indentation makes the writer put the whole document on one line.
PortalAnswer json(int status, const Json::Value& value) {
  PortalAnswer answer;
  answer.status = status;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  answer.body = Json::writeString(writer, value);
  answer.contentType = "application/json";
  return answer;
}

PortalAnswer plain(int status, const std::string& body) {
  PortalAnswer answer;
  answer.status = status;
  answer.body = body;
  return answer;
}
}  // namespace

// The handlers capture `this`, so this object has to outlive the portal's last use of them. The
// prefix route and "/Tarvouser" share one handler, which does not look at the path.
BrannicPortalRoutes::BrannicPortalRoutes(FakePortal& portal) {
  const std::string base = kBase;
  portal.setHandler(base + "/login", [this](const PortalRequest& r) { return login(r); });
  portal.setHandler(base + "/keepAlive", [this](const PortalRequest& r) { return keepAlive(r); });
  portal.setHandler(base + "/logout", [this](const PortalRequest& r) { return logout(r); });
  portal.setHandler(base + "/Tarvouser", [this](const PortalRequest& r) { return credentials(r); });
  portal.setPrefixHandler(base + "/devices/",
                          [this](const PortalRequest& r) { return credentials(r); });
}

// A user with permission flags 0 and 10 set and the given device credentials.
BrannicPortalRoutes::User BrannicPortalRoutes::datalogUser(const std::string& password,
                                                           const std::string& deviceUser,
                                                           const std::string& devicePassword) {
  User user;
  user.password = password;
  user.flags.set(10);
  user.flags.set(0);
  user.deviceUser = deviceUser;
  user.devicePassword = devicePassword;
  return user;
}

void BrannicPortalRoutes::addUser(const std::string& name, const User& user) {
  std::lock_guard<std::mutex> guard(mutex_);
  users_[name] = user;
}

// Replaces the whole set, so a knob left at its default in `knobs` is switched off again.
void BrannicPortalRoutes::setKnobs(const Knobs& knobs) {
  std::lock_guard<std::mutex> guard(mutex_);
  knobs_ = knobs;
}

std::string BrannicPortalRoutes::lastLoginBody() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastLoginBody_;
}

// Counts tokens and not users: two logins by the same user give two.
std::size_t BrannicPortalRoutes::liveTokens() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return tokens_.size();
}

// Fills `answer` and returns true when a knob overrides the normal reply. The stall is tested
// first, so it wins over a forced status; status 0 means none is forced. The caller must hold
// `mutex_`.
bool BrannicPortalRoutes::knobbed(PortalAnswer& answer) const {
  if (knobs_.stall) {
    answer = plain(200, std::string(64, ' '));
    answer.stallAfter = 0;
    return true;
  }
  if (knobs_.status != 0) {
    answer = plain(knobs_.status, "forced");
    return true;
  }
  return false;
}

// The counter makes each token different, and "Bearer " is part of it: the map key is the complete
// header value. After counter value 4 comes "Bearer brannic-5". The caller must hold `mutex_`.
std::string BrannicPortalRoutes::newToken() {
  return "Bearer brannic-" + std::to_string(++counter_);
}

// Empty means the token is unknown, which the handlers answer with 401.
std::string BrannicPortalRoutes::userOfToken(const std::string& authorization) const {
  const auto it = tokens_.find(authorization);
  return it == tokens_.end() ? std::string() : it->second;
}

PortalAnswer BrannicPortalRoutes::login(const PortalRequest& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Recorded before any check, so a test can see the body even of a login that was refused or
  // overridden.
  lastLoginBody_ = request.body;
  PortalAnswer answer;
  if (request.method != "POST") return plain(405, "POST only");
  if (knobbed(answer)) return answer;
  Json::Value body;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The order of the tests matters: members may be looked up by name only in an object. A missing
  // member reads as null, which is not a string, and so also gives 400.
  if (!reader->parse(request.body.data(), request.body.data() + request.body.size(), &body,
                     &errors) ||
      !body.isObject() || !body["Username"].isString() || !body["Password"].isString())
    return plain(400, "bad login body");
  const auto it = users_.find(body["Username"].asString());
  if (it == users_.end() || it->second.password != body["Password"].asString())
    return plain(401, "Unauthorized");
  Json::Value flags(Json::arrayValue);
  // `flagCount` sets the length of the array whatever the user holds. The test for 64 comes first
  // so that `test` is not asked beyond that; with a count of 66 the last two entries are false.
  // `clearFlag10` hides flag 10 in the reply and leaves the stored user as it is.
  for (std::size_t i = 0; i < knobs_.flagCount; ++i) {
    const bool set = i < 64 && it->second.flags.test(i) && !(i == 10 && knobs_.clearFlag10);
    flags.append(set);
  }
  Json::Value reply(Json::objectValue);
  reply["PermissionFlags"] = flags;
  answer = json(200, reply);
  // Clears just the body: the status stays 200 and a token is still issued.
  if (knobs_.emptyBody) answer.body.clear();
  // With the header omitted no token is created either, so `liveTokens` does not grow.
  if (!knobs_.omitAuthorization) {
    const std::string token = newToken();
    tokens_[token] = it->first;
    answer.headers.emplace_back("Authorization", token);
  }
  return answer;
}

PortalAnswer BrannicPortalRoutes::keepAlive(const PortalRequest& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  PortalAnswer answer;
  if (knobbed(answer)) return answer;
  // A copy of the name, which stays valid when the token's entry is erased below.
  const std::string user = userOfToken(request.header("Authorization"));
  if (user.empty()) return plain(401, "Unauthorized");
  answer = plain(200, "");
  // The old token dies as the new one is issued, so the number of live tokens stays the same and a
  // client that repeats the old one gets 401. With the header omitted, the old token stays valid.
  if (!knobs_.omitAuthorization) {
    tokens_.erase(request.header("Authorization"));
    const std::string token = newToken();
    tokens_[token] = user;
    answer.headers.emplace_back("Authorization", token);
  }
  return answer;
}

PortalAnswer BrannicPortalRoutes::logout(const PortalRequest& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  PortalAnswer answer;
  if (knobbed(answer)) return answer;
  // The erase is also the check: it removes nothing for an unknown token, so a second logout with
  // the same token gets 401.
  if (tokens_.erase(request.header("Authorization")) == 0) return plain(401, "Unauthorized");
  return plain(200, "");
}

PortalAnswer BrannicPortalRoutes::credentials(const PortalRequest& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  PortalAnswer answer;
  if (request.method != "GET") return plain(405, "GET only");
  if (knobbed(answer)) return answer;
  const std::string name = userOfToken(request.header("Authorization"));
  if (name.empty()) return plain(401, "Unauthorized");
  // The name was taken from `users_` at login and nothing here removes users, so the lookup finds
  // it. The values are read now, so a later `addUser` for the same name shows up under an existing
  // token.
  const User& user = users_.at(name);
  Json::Value reply(Json::objectValue);
  reply["User"] = user.deviceUser;
  reply["ID"] = user.devicePassword;
  answer = json(200, reply);
  if (knobs_.emptyBody) answer.body.clear();
  return answer;
}

}  // namespace tarvo::testing
