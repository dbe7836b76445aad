// The file and text dialogs answered by the test: installed as the program's chooser for the
// double's lifetime, it hands out scripted answers and notes what was asked.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>

#include "core/message_sink.h"

namespace brannic::test {

class ScriptedFileChooser : public FileChooser {
 public:
  // Whether save dialogs take the scripted answers or are always cancelled (for tests whose
  // answers are meant for open dialogs only).
  enum class Saves { Answered, Cancelled };

  explicit ScriptedFileChooser(Saves saves = Saves::Answered) : saves_(saves) {
    setFileChooser(this);
  }
  ~ScriptedFileChooser() override { setFileChooser(nullptr); }
  ScriptedFileChooser(const ScriptedFileChooser&) = delete;
  ScriptedFileChooser& operator=(const ScriptedFileChooser&) = delete;

  QString openFile(const QString& title, const QString& folder, const QString& filter) override {
    note(title, folder, filter);
    return next().value(0);
  }
  QString saveFile(const QString& title, const QString& folder, const QString& filter) override {
    note(title, folder, filter);
    return saves_ == Saves::Answered ? next().value(0) : QString();
  }
  QStringList openFiles(const QString& title, const QString& folder,
                        const QString& filter) override {
    note(title, folder, filter);
    return next();
  }
  bool inputText(const QString& title, const QString& prompt, QString& text) override {
    prompts << title + '|' + prompt + '|' + text;
    if (texts.isEmpty()) return false;
    text = texts.takeFirst();
    return true;
  }

  // Each file dialog takes the first of `answers` (one file, or the selection of a dialog of
  // several files); with none queued it answers `answer`, every time ("" cancels).
  std::deque<QStringList> answers;
  QString answer;
  // Each text dialog takes the first of `texts`; with none left it is cancelled.
  QStringList texts;

  // "title|folder" of each file dialog, its filter, and "title|prompt|text" of each text dialog.
  QStringList asked, filters, prompts;

 private:
  void note(const QString& title, const QString& folder, const QString& filter) {
    asked << title + '|' + folder;
    filters << filter;
  }
  QStringList next() {
    if (answers.empty()) return answer.isEmpty() ? QStringList() : QStringList{answer};
    QStringList a = answers.front();
    answers.pop_front();
    return a;
  }

  Saves saves_;
};

}  // namespace brannic::test
