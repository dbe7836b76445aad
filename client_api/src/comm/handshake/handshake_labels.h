// The fixed texts both ends of the base-station handshake feed into their signatures and
// hashes. The library and the test base station take them from here; a real base station
// must be given its own values in this one place.
#pragma once

#include <cstddef>

namespace tarvo::handshake {

// Signed ahead of the server challenge in CP_CONN_SP: 40 ASCII characters.
inline constexpr char kSignedChallengeLabel[] = "TARVO-HANDSHAKE signed challenge follows";
inline constexpr std::size_t kSignedChallengeLabelSize = sizeof(kSignedChallengeLabel) - 1;
static_assert(kSignedChallengeLabelSize == 40);

// Completes the hash of the client's CP_CONN_SP request: 12 ASCII characters.
inline constexpr char kClientSideLabel[] = "TARVO client";
static_assert(sizeof(kClientSideLabel) - 1 == 12);

// Completes the hash of the base station's CP_CONN_SP response: 12 ASCII characters.
inline constexpr char kServerSideLabel[] = "TARVO server";
static_assert(sizeof(kServerSideLabel) - 1 == 12);

}  // namespace tarvo::handshake
