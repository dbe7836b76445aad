/*
 * Checks the error codes made from the library's numbers: their texts, their category and how they
 * compare with other codes. The texts are compared to the letter, so any change to one has to be
 * repeated in the table here.
 */
#include "util/tarvo_error.h"

#include <climits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(TarvoErrorCategory, NameAndTexts) {
  EXPECT_STREQ(makeTarvoErrorCode(1).category().name(), "Tarvo errors");
  // Numbers without a text of their own, such as 37 and negative ones, get the default text with
  // the number in it. INT_MIN and INT_MAX show that the whole int range is printed correctly.
  const struct {
    int value;
    const char* text;
  } cases[] = {
      {0, "success"},
      {2, "stopped"},
      {4, "Supplied buffer is too small to handle a full packet"},
      {11, "Invalid packet received possibly because the socket was closed"},
      {13, "Rendezvous Connect Failed"},
      {16, "Device not found"},
      {22, "Missing ClientPeer NSI"},
      {28, "failed initializing crypto context"},
      {29, "failed initializing crypto context"},
      {34, "The client is missing required capabilities"},
      {36, "Device dows not support Psk connect"},
      {37, "default error message 37"},
      {-1, "default error message -1"},
      {INT_MIN, "default error message -2147483648"},
      {INT_MAX, "default error message 2147483647"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeTarvoErrorCode(c.value).message(), c.text) << c.value;
  }
  // Both have the same text but stay distinct codes, so callers must compare codes and not
  // messages.
  EXPECT_NE(makeTarvoErrorCode(28), makeTarvoErrorCode(29));
}

TEST(TarvoErrorCategory, OneInstanceForEveryCode) {
  const auto a = makeTarvoErrorCode(tarvoerr::stopped);
  const auto b = makeTarvoErrorCode(2);
  EXPECT_EQ(a, b);
  // Error categories are compared by identity, so one shared instance is what makes equal values
  // compare equal.
  EXPECT_EQ(&a.category(), &b.category());
  EXPECT_EQ(&a.category(), &tarvoErrorCategory());
  // The same number 2 in another category is a different error, whichever side it stands on.
  const boost::system::error_code system(2, boost::system::system_category());
  EXPECT_NE(a, system);
  EXPECT_NE(system, b);
  EXPECT_NE(makeTarvoErrorCode(3), a);
}

TEST(TarvoErrorCategory, SuccessAndStreamForm) {
  // Only the value 0 converts to false.
  EXPECT_FALSE(makeTarvoErrorCode(0));
  EXPECT_TRUE(makeTarvoErrorCode(tarvoerr::canceled));
  std::ostringstream out;
  out << makeTarvoErrorCode(tarvoerr::device_not_found);
  EXPECT_EQ(out.str(), "Tarvo errors:16");
  // No mapping to generic conditions takes place: value and category are kept.
  EXPECT_EQ(makeTarvoErrorCode(5).default_error_condition().value(), 5);
  EXPECT_EQ(&makeTarvoErrorCode(5).default_error_condition().category(), &tarvoErrorCategory());
}

}  // namespace
}  // namespace tarvo
