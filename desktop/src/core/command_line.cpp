/*
 * Goes through the arguments once, stores the value after each known option and runs the matching
 * callback at once. Effects therefore happen in command line order, and those before a bad value
 * have already taken place when -1 is returned. Only -devid and -jwt can end the walk; unknown
 * arguments are passed over.
 */
#include "core/command_line.h"

#include "core/status_unit.h"
#include "core/vexhal.h"

namespace brannic {

namespace {

bool is(const QString& argument, const char* option) {
  return argument.compare(QLatin1String(option), Qt::CaseInsensitive) == 0;
}

}  // namespace

int WalkCommandLine(const QStringList& arguments, TCommandLineParameters& p,
                    const CommandLineActions& actions) {
  const int count = static_cast<int>(arguments.size());
  for (int i = 0; i < count; ++i) {
    const QString& argument = arguments[i];
    const bool last = i + 1 >= count;
    // For an option at the very end the value is empty text. -lang and the debug options store it
    // without a warning.
    const QString value = last ? QString() : arguments[i + 1];
    if (is(argument, "-devid")) {
      if (last) {
        ShowWarningMessage(QStringLiteral("A value for the parameter -devid was not supplied"));
        return -1;
      }
      const QString filtered = KeepDigits(value);
      // The length is tested after filtering, so characters that KeepDigits drops do not count.
      if (filtered.size() != 12) {
        ShowWarningMessage(
            QStringLiteral("The value for the -devid parameter must be exactly 12 digits."));
        return -1;
      }
      p.devid = filtered;
      if (actions.devid) actions.devid(filtered);
    } else if (is(argument, "-lang")) {
      p.lang = value;
    } else if (is(argument, "-jwt")) {
      if (last || value.trimmed().isEmpty()) {
        ShowWarningMessage(QStringLiteral("A value for the parameter -jwt was not supplied"));
        return -1;
      }
      p.jwt = value;
      if (actions.jwt) actions.jwt(value);
    } else if (is(argument, "-LoginUserPW")) {
      p.UserNamePW = value;
    } else if (is(argument, "-debugShowEEPanel")) {
      p.ShowEEPanel = value;
      // Unlike option names, the value is compared with regard to case: "True" is stored but runs
      // nothing.
      if (value == QLatin1String("true") && actions.showEEPanel) actions.showEEPanel();
    } else if (is(argument, "-debugShowFlashPanel")) {
      p.ShowFlashPanel = value;
      if (value == QLatin1String("true") && actions.showFlashPanel) actions.showFlashPanel();
    } else if (is(argument, "-debugContUpdate")) {
      p.EnableContiniousUpdate = value;
      if (value == QLatin1String("true") && actions.continuousUpdate) actions.continuousUpdate();
    } else if (is(argument, "-debugShowExtendedVersionInfo")) {
      p.debugShowExtendedVersionInfo = value;
      if (value == QLatin1String("true") && actions.extendedVersionInfo)
        actions.extendedVersionInfo();
    }
  }
  return 0;
}

}  // namespace brannic
