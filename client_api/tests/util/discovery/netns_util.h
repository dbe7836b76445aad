// The namespace helpers of the discovery tests, now shared in testing/netns/netns_run.h.
#pragma once

#include "netns/netns_run.h"

namespace tarvo::test {

using testing::canUseNamespaces;
using testing::runInFreshNetns;
using testing::runInNamedNetns;
using testing::shell;

}  // namespace tarvo::test
