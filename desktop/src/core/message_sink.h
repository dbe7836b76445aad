// The one seam through which the program shows message boxes and asks for files or texts. The
// windows install the Qt forms (QMessageBox, QFileDialog, QInputDialog); tests install a
// recorder that answers. Without one installed, messages go to standard error and questions
// get no answer.
#pragma once

#include <QString>
#include <QStringList>

namespace brannic {

enum class MessageKind { Plain, Information, Warning, Error };

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void show(MessageKind kind, const QString& text) = 0;
  // A question with the buttons Yes and No; true for Yes. Unanswered questions are No.
  virtual bool confirm(const QString& text) {
    show(MessageKind::Plain, text);
    return false;
  }
};

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // The chosen file, or "" when cancelled.
  virtual QString openFile(const QString& title, const QString& folder, const QString& filter) = 0;
  virtual QString saveFile(const QString& title, const QString& folder, const QString& filter) = 0;
  // Several existing files (the dialog's order), or none when cancelled.
  virtual QStringList openFiles(const QString& title, const QString& folder,
                                const QString& filter) {
    const QString file = openFile(title, folder, filter);
    return file.isEmpty() ? QStringList() : QStringList{file};
  }
  // False when cancelled.
  virtual bool inputText(const QString& title, const QString& prompt, QString& text) = 0;
};

// The current sink; never null (a standard-error sink until one is installed).
MessageSink& messageSink();
// Installs `sink` (not owned; nullptr restores the standard-error sink).
void setMessageSink(MessageSink* sink);
FileChooser& fileChooser();
void setFileChooser(FileChooser* chooser);

// A plain message box (the wrapper's status texts).
void ShowMessage(const QString& text);

}  // namespace brannic
