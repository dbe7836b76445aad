// Profiles: opening, reloading, the flash datalog twin and the write-back at closing.
#include <QFileInfo>

#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/program_folder.h"
#include "core/vexhal.h"
#include "ui/mainform.h"
#include "ui/modbuspanel.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {

namespace {

const QString kGraphPoints = QStringLiteral("GraphPoints");
const QString kVisibleGraph = QStringLiteral("VisibleGraph");

// Cuts each entry at its first '=', so "P1=a=b" yields "a=b". The order of the section is kept,
// which SaveGraphPoints needs to match values with their keys again.
QStringList sectionValuesOnly(const IniFile& ini, const QString& section) {
  QStringList values;
  for (const QString& entry : ini.readSectionValues(section))
    values << entry.mid(entry.indexOf('=') + 1);
  return values;
}

}  // namespace

// Replaces the chart definitions held in memory and makes the file the target of the write-back at
// closing. It doesn't touch Paths().plsfile, so ShowFlashDatalog can open a flash profile without
// changing the path that ReloadDeviceData reads.
void TFormMain::OpenProfile(const QString& filename) {
  const IniFile profile(filename);
  GraphValues_ = sectionValuesOnly(profile, kGraphPoints);
  VisibleGraph_.clear();
  GraphEnableCount_ = 0;
  QStringList names;
  for (const QString& point : GraphValues_) {
    const QStringList fields = ReadDelimited(point);
    // Field 12, counted from zero, marks an enabled point. value() gives an empty string for a
    // line with fewer fields, so a short line counts as not enabled.
    if (fields.value(12) == QLatin1String("1")) ++GraphEnableCount_;
    names << fields.value(0).trimmed();
  }
  if (profile.sectionExists(kVisibleGraph))
    VisibleGraph_ = profile.readSectionValues(kVisibleGraph);
  ProfileLoaded_ = true;
  AddEvent(filename + QStringLiteral(" opened"));
  setWindowTitle(filename);
  currentprofilefile_ = filename;
  FindGraphNameList_ = names;
  if (ModbusPanel_) ModbusPanel_->SetMpanelPLSpath(filename);
}

void TFormMain::OpenFileProfile() {
  const QString file =
      fileChooser().openFile(texts_.HeadAppl.DialogOpenProfileCaption,
                             programPath(QStringLiteral("profile")), QStringLiteral("*.pls"));
  TCurrentInifilesPath& paths = MutablePaths();
  // A cancelled dialog gives an empty name. Then no profile counts as loaded, which also keeps
  // FormClose from writing to the file opened before.
  if (file.isEmpty() || !QFileInfo(file).isFile()) {
    ProfileLoaded_ = false;
    paths.plsfile.clear();
    return;
  }
  // The path must be stored before ReloadDeviceData, which takes it from Paths() and not from an
  // argument.
  paths.plsfile = file;
  OpenProfile(file);
  ReloadDeviceData();
}

// Declining the question leaves the log and the open profile as they are.
void TFormMain::OpenProfile2Click() {
  if (!messageSink().confirm(texts_.MessagesText.MessageStopLog)) return;
  StopLog();
  OpenFileProfile();
  GraphInit(true);
  ClearGraphPage();
}

// The panel gets the new path and rebuilds its lists first, because BuildSetpointTree takes its
// device data from the panel.
void TFormMain::ReloadDeviceData() {
  const QString pls = Paths().plsfile;
  if (ModbusPanel_) {
    ModbusPanel_->SetMpanelPLSpath(pls);
    ModbusPanel_->InitQuestionStringlistStructures();
  }
  BuildSetpointTree();
  TheTab_->setCurrentWidget(TabGraph_);
  if (TarvoDevice_) TarvoDevice_->SetTarvoQuestion(pls);
  ReadFlashPageSettings(pls);
  GraphInit(true);
}

// Appends the language file's name without its extension: "unit" with the language file
// "german.lng" becomes "unit_german.pls". The extension is found in any case; a name without it is
// used whole.
QString TFormMain::PadCurrentProfileExtension(const QString& fname) const {
  QString language = QFileInfo(Paths().Languagefile).fileName();
  const int dot = static_cast<int>(language.indexOf(QLatin1String(".lng"), 0, Qt::CaseInsensitive));
  if (dot >= 0) language.truncate(dot);
  return fname + '_' + language + QStringLiteral(".pls");
}

// With an empty path the ini object stays empty, so the numbers become 0 and the switches false. A
// missing or unreadable number such as "12a" also gives 0, and a switch is on only for the word
// "true" in any case, not for "1".
void TFormMain::ReadFlashPageSettings(const QString& path) {
  IniFile profile;
  if (!path.isEmpty()) profile.load(path);
  const QString s = QStringLiteral("TarvoSection");
  auto isTrue = [&](const char* key) {
    return profile.readString(s, QString::fromLatin1(key)).trimmed().toLower() ==
           QLatin1String("true");
  };
  auto integer = [&](const char* key) {
    bool ok = false;
    const int value = profile.readString(s, QString::fromLatin1(key)).trimmed().toInt(&ok);
    return ok ? value : 0;
  };
  FlashPage_.DF_HPM_SNUM = integer("DF_HPM_SNUM");
  FlashPage_.DF_HPM_SETPKTNUM = integer("DF_HPM_SETPKTNUM");
  FlashPage_.doFlashPage = isTrue("Enabled");
  FlashPage_.doDebug = isTrue("DebugLog");
  FlashPage_.DF_FDCountNum = integer("DF_FDCountNum");
  FlashPage_.ErrorLogOffset = integer("ErrorLogOffset");
  FlashPage_.doErrorlog = isTrue("TarvoErrorlogEnable");
  FlashDatalog1_->setVisible(FlashPage_.doFlashPage);
  const QFileInfo info(path);
  QString name = info.fileName();
  if (name.endsWith(QLatin1String(".pls"), Qt::CaseInsensitive)) name.chop(4);
  // The twin lies beside the profile: "/p/unit.pls" leads to "/p/unit_Flash.pls". Whether it
  // exists is checked in GetFlashLogProfilepath at the time of use.
  FlashPage_.FlashLogProfile =
      path.isEmpty() ? QString() : info.path() + '/' + name + QStringLiteral("_Flash.pls");
}

// An empty result stands for "no twin", and ShowFlashDatalog does nothing when it is given an
// empty profile.
QString TFormMain::GetFlashLogProfilepath() const {
  return !FlashPage_.FlashLogProfile.isEmpty() && QFileInfo(FlashPage_.FlashLogProfile).isFile()
             ? FlashPage_.FlashLogProfile
             : QString();
}

QString TFormMain::GetFlashLogLogpath() const {
  return programPath(QStringLiteral("log/userlog/"));
}

// The keys count the channels from "graph 0" on, not the lines of the points section. The file is
// loaded again before writing, so the save starts from its present content.
void TFormMain::SaveVisibleGraph() {
  if (currentprofilefile_.isEmpty()) return;
  IniFile profile(currentprofilefile_);
  const std::vector<TGraphChannelState> channels = GraphChannelStates();
  for (std::size_t n = 0; n < channels.size(); ++n)
    profile.writeString(kVisibleGraph, QStringLiteral("graph %1").arg(n),
                        channels[n].visible ? QStringLiteral("1") : QStringLiteral("0"));
  profile.save();
}

void TFormMain::SaveGraphPoints() {
  if (currentprofilefile_.isEmpty()) return;
  IniFile profile(currentprofilefile_);
  const QStringList keys = profile.readSection(kGraphPoints);
  const std::vector<TGraphChannelState> channels = GraphChannelStates();
  std::size_t channel = 0;
  // Points and keys run in parallel, while the channel index moves on only at enabled points. With
  // the enable fields 1, 0, 1, channel 0 goes to the first point and channel 1 to the third.
  // GraphChannelStates must therefore deliver the enabled points in profile order.
  for (int i = 0; i < GraphValues_.size() && i < keys.size(); ++i) {
    QString point = GraphValues_[i];
    if (GetListField(point, 12) != QLatin1String("1")) continue;
    if (channel >= channels.size()) break;
    const TGraphChannelState& c = channels[channel++];
    QString name = c.name;
    const int cut = static_cast<int>(name.indexOf(QLatin1String(":[")));
    // Takes off the ":[" and what follows it, up to 30 characters, so "Temp:[C]" is stored as
    // "Temp".
    if (cut >= 0) name.remove(cut, 30);
    point = SetListField(c.colour, point, 2);
    // The axis counts from 0 in the channel state and from 1 in the profile, so axis 0 is written
    // as "1".
    point = SetListField(QString::number(c.axis + 1), point, 1);
    point = SetListField(name, point, 0);
    GraphValues_[i] = point;
    profile.writeString(kGraphPoints, keys[i], point);
  }
  profile.save();
}

void TFormMain::ShowReadList() {
  if (ModbusPanel_) ShowMessage(ModbusPanel_->CycleReadListGetListText());
}

}  // namespace brannic
