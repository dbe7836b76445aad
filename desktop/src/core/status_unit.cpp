/*
 * Passes information and warning texts to the shared message sink and turns booleans into texts of
 * five characters.
 */
#include "core/status_unit.h"

#include "core/message_sink.h"

namespace brannic {

void ShowInfoMessage(const QString& text) { messageSink().show(MessageKind::Information, text); }
void ShowWarningMessage(const QString& text) { messageSink().show(MessageKind::Warning, text); }
QString BoolToText(bool value) { return value ? QStringLiteral("TRUE ") : QStringLiteral("FALSE"); }

}  // namespace brannic
