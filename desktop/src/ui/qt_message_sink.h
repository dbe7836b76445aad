// The program's message boxes and file and text dialogs (QMessageBox, the platform's file
// dialog, QInputDialog) behind the core's seam.
#pragma once

#include "core/message_sink.h"

namespace brannic {

class QtMessageSink : public MessageSink, public FileChooser {
 public:
  void show(MessageKind kind, const QString& text) override;
  bool confirm(const QString& text) override;
  QString openFile(const QString& title, const QString& folder, const QString& filter) override;
  QString saveFile(const QString& title, const QString& folder, const QString& filter) override;
  QStringList openFiles(const QString& title, const QString& folder,
                        const QString& filter) override;
  bool inputText(const QString& title, const QString& prompt, QString& text) override;
};

}  // namespace brannic
