/*
 * Builds the language dialog from two ini files and a folder scan, and turns a saved choice into a
 * program restart. Each showing runs FormShow, which refreshes the texts and radio buttons before
 * the window appears. ButtonClick later takes the checked button's text as the file name to store.
 */
#include "ui/languageform.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTimer>
#include <QVBoxLayout>

#include "core/ini_file.h"
#include "core/message_sink.h"

namespace brannic {

Tlanguagedialog::Tlanguagedialog(const TCurrentInifilesPath& paths, QWidget* parent)
    : QDialog(parent), Paths(paths) {
  langgroup = new QGroupBox(this);
  new QVBoxLayout(langgroup);
  Button = new QPushButton(QStringLiteral("Save"), this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(langgroup);
  layout->addWidget(Button);
  StartProcess = [](const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
  };
  // The zero timer defers the quit to the event loop, so ButtonClick can still start the new
  // process after calling Quit.
  Quit = [] { QTimer::singleShot(0, qApp, &QCoreApplication::quit); };
  RestartProgram = QCoreApplication::applicationFilePath();
  // startDetached takes the program separately, so the leading program name is dropped: "app -x"
  // leaves "-x".
  RestartArguments = QCoreApplication::arguments().mid(1);
  connect(Button, &QPushButton::clicked, this, [this] { ButtonClick(); });
}

void Tlanguagedialog::showEvent(QShowEvent* event) {
  FormShow();
  QDialog::showEvent(event);
}

void Tlanguagedialog::FormShow() {
  const IniFile language(Paths.Languagefile);
  const QString section = QStringLiteral("Language");
  Button->setText(language.readString(section, QStringLiteral("butsave"), Button->text()));
  setWindowTitle(language.readString(section, QStringLiteral("header")));
  langgroup->setTitle(language.readString(section, QStringLiteral("bulletheader")));
  message_restart = language.readString(section, QStringLiteral("restart"));

  // Deleting a button also takes it out of the layout, so repeated showings do not pile up old
  // entries.
  qDeleteAll(items);
  items.clear();
  const QString current =
      IniFile(Paths.Systemfile)
          .readString(QStringLiteral("System"), QStringLiteral("LanguageFile_Current"))
          .trimmed();
  const QStringList names =
      QDir(Paths.configpath)
          .entryList({QStringLiteral("*.lng")}, QDir::Files | QDir::Hidden, QDir::Unsorted);
  for (const QString& name : names) {
    auto* item = new QRadioButton(name, langgroup);
    langgroup->layout()->addWidget(item);
    if (name.compare(current, Qt::CaseInsensitive) == 0) item->setChecked(true);
    items << item;
  }
}

QString Tlanguagedialog::selectedLanguage() const {
  for (const QRadioButton* item : items)
    if (item->isChecked()) return item->text();
  return QString();
}

void Tlanguagedialog::ButtonClick() {
  const QString choice = selectedLanguage();
  // With no button checked, as when the stored name matches no file, nothing is written and the
  // program keeps running.
  if (choice.isEmpty()) return;
  IniFile system(Paths.Systemfile);
  system.writeString(QStringLiteral("System"), QStringLiteral("LanguageFile_Current"), choice);
  system.save();
  messageSink().show(MessageKind::Plain, message_restart);
  if (Quit) Quit();
  if (StartProcess) StartProcess(RestartProgram, RestartArguments);
}

}  // namespace brannic
