/*
 * Redirects the process's environment variables for the life of an object and puts the old values
 * back in its destructor. std::optional keeps an unset variable apart from an empty one, from
 * getenv through to the restore. Objects that change the same variable must be destroyed in
 * reverse order of creation.
 */
#include "support/data_home.h"

#include <stdlib.h>

#include "base/environment_common.h"

namespace tarvo::test {

namespace {

std::optional<std::string> currentValue(const char* name) {
  const char* value = ::getenv(name);
  // Copied at once, because a later setenv may invalidate the pointer getenv returned.
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void setValue(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void clearEnvironmentSettings() {
  CommonEnvironment* environment = CommonEnvironment::instance();
  environment->setHomeDirOverride(std::string());
  environment->setStaticResourceDirOverride(std::string());
  environment->setSystemLanguage(std::string());
}

}  // namespace

TestDataHome::TestDataHome()
    : xdg_{"XDG_DATA_HOME", currentValue("XDG_DATA_HOME")}, home_{"HOME", currentValue("HOME")} {
  setValue("XDG_DATA_HOME", xdgDataHome());
  setValue("HOME", home());
  clearEnvironmentSettings();
}

TestDataHome::~TestDataHome() {
  // The overrides are emptied, not put back to what they held before construction.
  clearEnvironmentSettings();
  restore(xdg_);
  restore(home_);
}

void TestDataHome::restore(const SavedVariable& saved) { setValue(saved.name, saved.value); }

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value)
    : name_(name), saved_(currentValue(name)) {
  setValue(name, value);
}

ScopedEnv::~ScopedEnv() { setValue(name_.c_str(), saved_); }

}  // namespace tarvo::test
