// A device window connected to the simulated logger of a LoggerWorldSuite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logger_world_suite.h"
#include "ui/tarvodriver.h"

namespace brannic::test {

// A device window on the world's logger, its `init` done through `portal` with real timing;
// null with the window's status text in `error` when it did not initialise.
inline std::unique_ptr<TTarvoDevice> connectWindow(LoggerWorldSuite& suite, WorldPortal& portal,
                                                   QString& error) {
  suite.tarvo->setTiming(TarvoTiming::real());
  portal.creds = {suite.world.email, "pw"};
  portal.SetAccessToken("token");
  auto window = std::make_unique<TTarvoDevice>(*suite.tarvo, suite.systemFile(), QString());
  window->setInitialized(suite.sessionStarted);
  if (window->init(suite.world.spId, &portal) != 0 || !window->isInitialized()) {
    error = window->LblTarvo->text();
    return nullptr;
  }
  suite.sessionStarted = true;
  return window;
}

// The base of a test suite on the logger's world: the world and the library start once for the
// suite (`startSuite` from its SetUpTestSuite) and stay until the process ends, as in the
// program; each test opens its own device window (`openWindow` from its SetUp).
template <class Suite>
class LoggerWorldTest : public ::testing::Test {
 protected:
  // The suite's world, made on first use (its folder exists before the world starts).
  static LoggerWorldSuite& suite() {
    if (!suite_) suite_ = new LoggerWorldSuite;
    return *suite_;
  }
  static void startSuite(const std::vector<std::string>& worldArgs, const QStringList& subfolders) {
    QString error;
    ASSERT_TRUE(suite().start(worldArgs, subfolders, error)) << error.toStdString();
    folder_ = &suite_->folder;
    world_ = &suite_->world;
    tarvo_ = suite_->tarvo.get();
  }
  static void TearDownTestSuite() {
    if (suite_) suite_->stop();
  }
  void openWindow() {
    ASSERT_TRUE(tarvo_);
    QString error;
    window_ = connectWindow(*suite_, portal_, error);
    ASSERT_TRUE(window_) << error.toStdString();
  }

  inline static LoggerWorldSuite* suite_ = nullptr;
  inline static QTemporaryDir* folder_ = nullptr;
  inline static LoggerWorld* world_ = nullptr;
  inline static TUTarvo* tarvo_ = nullptr;
  WorldPortal portal_;
  std::unique_ptr<TTarvoDevice> window_;
};

}  // namespace brannic::test
