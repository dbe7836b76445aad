#include <gtest/gtest.h>

#include <QApplication>

// Runs on the X server that xvfb-run provides.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
