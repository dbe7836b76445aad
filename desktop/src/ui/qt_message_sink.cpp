/*
 * Puts the core's messages and questions into modal Qt dialogs, so each call returns only after
 * the user has answered. The active window is looked up at every call to serve as parent, and the
 * application's name is the title of the message boxes.
 */
#include "ui/qt_message_sink.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace brannic {

void QtMessageSink::show(MessageKind kind, const QString& text) {
  // This is null when no window of the program is active; the box then simply opens without a
  // parent.
  QWidget* parent = QApplication::activeWindow();
  const QString title = QApplication::applicationName();
  switch (kind) {
    case MessageKind::Information:
      QMessageBox::information(parent, title, text);
      break;
    case MessageKind::Warning:
      QMessageBox::warning(parent, title, text);
      break;
    case MessageKind::Error:
      QMessageBox::critical(parent, title, text);
      break;
    case MessageKind::Plain:
      QMessageBox::about(parent, title, text);
      break;
  }
}

// Only the Yes button gives true. Closing the box with Escape counts as No, so callers can treat
// false as "leave things as they are".
bool QtMessageSink::confirm(const QString& text) {
  return QMessageBox::question(QApplication::activeWindow(), QApplication::applicationName(), text,
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// Cancelling gives an empty string, which OpenFileProfile takes as "no file chosen".
QString QtMessageSink::openFile(const QString& title, const QString& folder,
                                const QString& filter) {
  return QFileDialog::getOpenFileName(QApplication::activeWindow(), title, folder, filter);
}

QString QtMessageSink::saveFile(const QString& title, const QString& folder,
                                const QString& filter) {
  return QFileDialog::getSaveFileName(QApplication::activeWindow(), title, folder, filter);
}

// Cancelling gives an empty list.
QStringList QtMessageSink::openFiles(const QString& title, const QString& folder,
                                     const QString& filter) {
  return QFileDialog::getOpenFileNames(QApplication::activeWindow(), title, folder, filter);
}

// The text passed in is the starting value and is replaced only on OK. An emptied field confirmed
// with OK returns true with an empty text, so the result, not the text, tells whether the user
// cancelled.
bool QtMessageSink::inputText(const QString& title, const QString& prompt, QString& text) {
  bool ok = false;
  const QString answer = QInputDialog::getText(QApplication::activeWindow(), title, prompt,
                                               QLineEdit::Normal, text, &ok);
  if (ok) text = answer;
  return ok;
}

}  // namespace brannic
