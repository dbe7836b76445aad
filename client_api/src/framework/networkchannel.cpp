/*
 * Recovers the full network channel from an endpoint's narrower channel reference.
 */
#include "framework/networkchannel.h"

#include "base/endpoint.h"

std::shared_ptr<NetworkChannel> networkChannelOf(const tarvo::Endpoint& endpoint) {
  return std::dynamic_pointer_cast<NetworkChannel>(endpoint.networkChannel());
}
