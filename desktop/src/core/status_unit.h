// Message helpers shared by the portal client and the windows.
#pragma once

#include <QString>

namespace brannic {

void ShowInfoMessage(const QString& text);
void ShowWarningMessage(const QString& text);
// "TRUE " (with a trailing blank) or "FALSE": the defaults of boolean settings.
QString BoolToText(bool value);

}  // namespace brannic
