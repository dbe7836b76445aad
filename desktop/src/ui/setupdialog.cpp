/*
 * Takes a device id, typed or clicked in the local list, and passes it to the device window's
 * init, whose result decides what happens next. Ok completes the id with the domain, closes on
 * success and then runs the main window's callbacks; the ping button initializes the same way but
 * leaves the dialog open. Both first record whether the id is local, which is judged only against
 * the list the search has filled. Failures of either button go through one shared check for the
 * two special result codes.
 */
#include "ui/setupdialog.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "core/ini_file.h"
#include "core/status_unit.h"
#include "core/tarvo.h"
#include "ui/tarvodriver.h"

namespace brannic {

// The widgets get English captions first and the language file then replaces those it has a text
// for. The device is held by reference, so it must outlive the dialog.
TSetupForm::TSetupForm(TTarvoDevice& device, const QString& languageFile, QWidget* parent)
    : QDialog(parent), device_(device) {
  tabs = new QTabWidget(this);
  TabSheet = new QWidget;
  txtRemote = new QLineEdit(TabSheet);
  ButDeviceSearch = new QPushButton(QStringLiteral("Search"), TabSheet);
  ListBoxLocalDevices = new QListWidget(TabSheet);
  butping = new QPushButton(QStringLiteral("Ping"), TabSheet);
  ButCommOk = new QPushButton(QStringLiteral("Ok"), TabSheet);
  ButCommCancel = new QPushButton(QStringLiteral("Cancel"), TabSheet);
  // No button may claim the Return key as default, because keyPressEvent handles it.
  for (QPushButton* b : {ButDeviceSearch, butping, ButCommOk, ButCommCancel}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  ButCommCancel->hide();
  ListBoxLocalDevices->hide();
  auto* grid = new QGridLayout(TabSheet);
  grid->addWidget(txtRemote, 0, 0);
  grid->addWidget(butping, 0, 1);
  grid->addWidget(ListBoxLocalDevices, 1, 0);
  grid->addWidget(ButDeviceSearch, 1, 1);
  grid->addWidget(ButCommOk, 2, 0);
  grid->addWidget(ButCommCancel, 2, 1);
  tabs->addTab(TabSheet, QStringLiteral("Device"));
  (new QVBoxLayout(this))->addWidget(tabs);

  const IniFile texts(languageFile);
  const QString section = QStringLiteral("CommDialog");
  // A missing or empty entry keeps the caption passed as fallback.
  auto text = [&](const char* key, const QString& fallback) {
    const QString value = texts.readString(section, QString::fromLatin1(key));
    return value.isEmpty() ? fallback : value;
  };
  setWindowTitle(text("Header", windowTitle()));
  ButCommOk->setText(text("ButCommOk", ButCommOk->text()));
  ButCommCancel->setText(text("ButCommCancel", ButCommCancel->text()));
  ButDeviceSearch->setText(text("LabTarvoDeviceSearch", ButDeviceSearch->text()));
  butping->setText(text("LabTarvoDeviceping", butping->text()));
  tabs->setTabText(0, text("TabsheetHeader", tabs->tabText(0)));

  connect(ButCommOk, &QPushButton::clicked, this, [this] { ButCommOkClick(); });
  connect(butping, &QPushButton::clicked, this, [this] { butpingClick(); });
  connect(ButDeviceSearch, &QPushButton::clicked, this, [this] { GetLocalDevices(); });
  connect(ButCommCancel, &QPushButton::clicked, this, [this] { reject(); });
  // The list is hidden but not cleared, so IsLocalDevice can still find the picked id.
  connect(ListBoxLocalDevices, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    if (!item) return;
    txtRemote->setText(item->text());
    ListBoxLocalDevices->hide();
  });
}

void TSetupForm::FormInit() {
  txtRemote->clear();
  ListBoxLocalDevices->hide();
  butping->show();
  ButDeviceSearch->show();
}

void TSetupForm::GetLocalDevices() {
  ListBoxLocalDevices->clear();
  for (const QString& id : (Wrapper ? *Wrapper : Tarvo()).GetLocal())
    ListBoxLocalDevices->addItem(id.left(12));
  ListBoxLocalDevices->show();
}

// Both sides are compared by their first 12 characters, without regard to case: "0004A30B1C2D.lan"
// matches the entry "0004a30b1c2d". Before a search the list is empty and the answer is false.
bool TSetupForm::IsLocalDevice(const QString& deviceID) const {
  const QString id = deviceID.left(12);
  for (int i = 0; i < ListBoxLocalDevices->count(); ++i)
    if (ListBoxLocalDevices->item(i)->text().compare(id, Qt::CaseInsensitive) == 0) return true;
  return false;
}

bool TSetupForm::refusal(int result) {
  if (result == -3) {
    ShowWarningMessage(QStringLiteral("You do not have permission to access this device \"%1\"")
                           .arg(txtRemote->text()));
    return true;
  }
  if (result == 1030) {
    ShowWarningMessage(
        QStringLiteral("You cannot connect to the remote device \"%1\" during an offline session.")
            .arg(txtRemote->text()));
    return true;
  }
  return false;
}

// With the domain "lan", "abc" becomes "abc.lan", while an id that already contains "lan" in any
// case stays as typed. An empty id gets no domain.
void TSetupForm::ButCommOkClick() {
  const QString domain = device_.Domain;
  if (!txtRemote->text().isEmpty() && !domain.isEmpty() &&
      !txtRemote->text().contains(domain, Qt::CaseInsensitive))
    txtRemote->setText(txtRemote->text() + QLatin1Char('.') + domain);
  const QString id = txtRemote->text();
  device_.IsLocalDevice = IsLocalDevice(id);
  const int result = device_.init(id, ApiClient);
  if (result == 0) {
    // Closing comes first, so the device test, which may show its own messages, runs with this
    // dialog hidden.
    accept();
    if (TestProfileTarvo) TestProfileTarvo();
    device_.LblTarvo->setText(QStringLiteral("ID : ") + id);
    if (RedrawStatusBar) RedrawStatusBar();
    return;
  }
  // A result that refusal has already reported gets no second, general warning.
  if (!refusal(result))
    ShowWarningMessage(
        QStringLiteral("An error occurred when initializing communication to the device."));
}

void TSetupForm::butpingClick() {
  const QString id = txtRemote->text();
  device_.IsLocalDevice = IsLocalDevice(id);
  const int result = device_.init(id, ApiClient);
  if (result == 0) {
    device_.btnPingClick();
    return;
  }
  if (!refusal(result))
    ShowWarningMessage(
        QStringLiteral("An error occurred when trying to initialize the tarvo connection."));
}

// Return and Enter go through click(), so they run the same handler as the mouse.
void TSetupForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    ButCommOk->click();
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace brannic
