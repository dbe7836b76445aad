// Test helpers for network namespaces: run a body on a thread inside a fresh namespace (only
// loopback, up) or inside a named one. Sockets made by the
// body belong to that namespace and keep working from other threads; threads the body starts
// stay in it. Need root; `canUseNamespaces` says why not.
#pragma once

#include <functional>
#include <string>

namespace tarvo::testing {

// True when namespaces can be made; otherwise `why` holds the reason to print with the skip.
bool canUseNamespaces(std::string& why);

// Runs `body` on a new thread in a fresh network namespace whose loopback is up, and joins
// it. False (with `why`) when the namespace could not be made; the body then does not run.
bool runInFreshNetns(const std::function<void()>& body, std::string& why);

// Runs `body` on a new thread inside the named namespace (as made by "ip netns add").
bool runInNamedNetns(const std::string& name, const std::function<void()>& body, std::string& why);

// Runs a shell command; true when it exits with 0.
bool shell(const std::string& command);

}  // namespace tarvo::testing
