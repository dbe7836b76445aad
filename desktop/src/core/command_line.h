// Brannic's command line: options, each followed by one value, names without regard to case.
// Every argument is visited, so a value that equals an option name also acts as that option.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace brannic {

// The raw values given after each option (the device id as filtered); empty when not given.
struct TCommandLineParameters {
  QString devid;
  QString jwt;
  QString lang;
  QString UserNamePW;
  QString ShowEEPanel;
  QString ShowFlashPanel;
  QString EnableContiniousUpdate;
  QString debugShowExtendedVersionInfo;
};

// What the options do while the walk runs (any may be empty).
struct CommandLineActions {
  // -devid with an accepted value: the device window connects at once.
  std::function<void(const QString& devid)> devid;
  // -jwt with a non-blank value (untrimmed).
  std::function<void(const QString& jwt)> jwt;
  // The debug options given the exact value "true".
  std::function<void()> showEEPanel;
  std::function<void()> showFlashPanel;
  std::function<void()> continuousUpdate;
  std::function<void()> extendedVersionInfo;
};

// Walks `arguments` (the program name left out). 0 when everything was understood; -1 after
// the warning about a bad value (through the message sink), which ends the walk.
int WalkCommandLine(const QStringList& arguments, TCommandLineParameters& parameters,
                    const CommandLineActions& actions);

}  // namespace brannic
