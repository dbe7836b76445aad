// The status texts of the C interface: both ends of the table and every code past it, which
// reads as the empty text (negative codes are past it as unsigned values).
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "tarvo_client_api.h"

namespace {

TEST(StatusText, EndsOfTheTableAndPastIt) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {TARVO_OK, "operation successful"},
      {TARVO_CERT_SIGNING_ERROR, "portal failed when signing certificate request "},
      {TARVO_INVALID_STREAM_OPTION_ARGUMENT, "invalid Stream option argument"},
      {TARVO_STREAM_CLOSED, "the stream was closed"},
      {TARVO_FAILED_WITH_JSON_MESSAGE, "the operation failed with a detailed json error message"},
      {TARVO_FAILED_WITH_JSON_MESSAGE + 1, ""},
      {TARVO_FAILED_WITH_JSON_MESSAGE + 2, ""},
      {1000, ""},
      {INT_MAX, ""},
      {-1, ""},
      {INT_MIN, ""},
  };
  for (const auto& c : cases) {
    const char* text = tarvoStatusStr(c.code);
    ASSERT_NE(text, nullptr) << c.code;
    EXPECT_EQ(std::string(text), c.text) << c.code;
  }
}

}  // namespace
