// The public header as a C++ program sees it: self-contained, C linkage, handles and user data
// wide enough for a pointer, status values as the texts number them.
#include "tarvo_client_api.h"

#include <cstdint>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

static_assert(sizeof(TarvoSessionHandle) == sizeof(void*), "handles are pointer-sized");
static_assert(sizeof(TarvoStreamHandle) == sizeof(void*), "handles are pointer-sized");
static_assert(sizeof(TarvoTunnelHandle) == sizeof(void*), "handles are pointer-sized");
static_assert(sizeof(TarvoAsyncHandle) == sizeof(void*), "handles are pointer-sized");
static_assert(sizeof(TarvoUserData) == sizeof(void*), "user data is pointer-sized");
static_assert(std::is_same<decltype(&tarvoStartup), int (*)(const char*)>::value,
              "plain C function pointer");

TEST(PublicHeader, SessionHandlesCarryEveryUnsigned32BitNumber) {
  const TarvoSessionHandle largest = static_cast<TarvoSessionHandle>(UINT32_MAX);
  EXPECT_GT(largest, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(largest), UINT32_MAX);
  EXPECT_EQ(TARVO_FAILED_WITH_JSON_MESSAGE, 26);
  EXPECT_EQ(TARVO_API_NOT_INITIALIZED, 3);
}

}  // namespace
