/*
 * Drives the logon dialog by typing into its password box and pressing Enter, with real helper
 * programs sealing and unsealing the password. The sentinel text selects the stored sealed
 * password; other text is sealed afresh. Either way the dialog ends with a sealed and a clear form
 * of the password. Failing helpers have to leave the dialog open with one warning that names the
 * program. The cases of a test share one dialog, so results of an earlier entry persist.
 */
#include "ui/logondialog.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include "helper_scripts.h"
#include "recorder.h"

namespace brannic {
namespace {

// SetUp seals the stored password under this key and the dialog gets the same one through
// MachineKey; with differing keys the stored password could not be recovered.
const QString kKey = QStringLiteral("00A1B2C3D4E5F600");

class LogonDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog.Helpers.sealProgram = QStringLiteral(BRANNIC_HELPER_E);
    dialog.Helpers.unsealProgram = QStringLiteral(BRANNIC_HELPER_D);
    dialog.MachineKey = [] { return kKey; };
    // Made by running the seal helper, so a broken helper already fails here and not in the tests.
    stored = SealPassword(QStringLiteral("stored pw"), kKey, dialog.Helpers).text;
    ASSERT_FALSE(stored.isEmpty());
    dialog.StoredPassword = [this] { return stored; };
  }
  // Types `password` and presses Enter in the password box; true when the dialog accepted.
  bool enter(const QString& password) {
    // Clears the Accepted of an earlier entry; otherwise a refused one would still be reported as
    // accepted.
    dialog.setResult(0);
    dialog.EditPW->setText(password);
    QTest::keyClick(dialog.EditPW, Qt::Key_Return);
    return dialog.result() == QDialog::Accepted;
  }
  test::MessageRecorder messages;
  TTarvoLogOn dialog;
  QString stored;
  QTemporaryDir dir;
};

TEST_F(LogonDialogTest, SentinelUsesTheStoredPasswordAnyOtherTextIsSealed) {
  const struct {
    const char* sentinelSetting;  // nullptr: the default
    const char* typed;
    bool usesStored;
  } cases[] = {
      {nullptr, "KXBeltown", true},   {nullptr, "kxbeltown", false}, {nullptr, "KXBeltown ", false},
      {"Other1", "KXBeltown", false}, {"Other1", "Other1", true},
  };
  for (const auto& c : cases) {
    // The comparison is exact: another letter case or a trailing blank makes the text an ordinary
    // password, and a changed sentinel turns the default one into such a password too.
    dialog.Sentinel = c.sentinelSetting ? QString::fromLatin1(c.sentinelSetting)
                                        : QString::fromLatin1(TTarvoLogOn::kDefaultSentinel);
    ASSERT_TRUE(enter(QString::fromLatin1(c.typed))) << c.typed;
    if (c.usesStored) {
      EXPECT_EQ(dialog.CLoginPassword, stored) << c.typed;
      EXPECT_EQ(dialog.LoginPassword, QStringLiteral("stored pw")) << c.typed;
    } else {
      EXPECT_NE(dialog.CLoginPassword, stored) << c.typed;
      EXPECT_FALSE(dialog.CLoginPassword.isEmpty()) << c.typed;
      EXPECT_EQ(dialog.LoginPassword, QString::fromLatin1(c.typed)) << c.typed;
    }
    // The boxes stay as typed.
    EXPECT_EQ(dialog.EditPW->text(), QString::fromLatin1(c.typed));
  }
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(LogonDialogTest, CancelLeavesTheResultsAlone) {
  ASSERT_TRUE(enter(QStringLiteral("first")));
  dialog.EditPW->setText(QStringLiteral("second"));
  dialog.ButCancel->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(dialog.LoginPassword, QStringLiteral("first"));
}

TEST_F(LogonDialogTest, MissingOrHangingHelperWarnsAndKeepsTheDialogOpen) {
  // exec replaces the shell with sleep, so ending the started process ends the sleep itself.
  const QString sleeper =
      test::writeScript(dir.path(), QStringLiteral("sleeper"), QStringLiteral("exec sleep 60"));
  // A typed password fails without the unseal helper as well, so sealing it is not enough for the
  // dialog to accept.
  const struct {
    const char* name;
    QString seal, unseal;
    const char* typed;
  } cases[] = {
      {"seal helper missing", dir.filePath(QStringLiteral("E")), QStringLiteral(BRANNIC_HELPER_D),
       "pw"},
      {"unseal helper missing", QStringLiteral(BRANNIC_HELPER_E), dir.filePath(QStringLiteral("D")),
       "pw"},
      {"unseal helper missing, stored password", QStringLiteral(BRANNIC_HELPER_E),
       dir.filePath(QStringLiteral("D")), "KXBeltown"},
      {"seal helper hangs", sleeper, QStringLiteral(BRANNIC_HELPER_D), "pw"},
  };
  for (const auto& c : cases) {
    messages.shown.clear();
    dialog.Helpers.sealProgram = c.seal;
    dialog.Helpers.unsealProgram = c.unseal;
    // Only the hanging helper should meet the time limit: a working helper may start slowly
    // on a busy machine.
    dialog.Helpers.timeoutMs = c.seal == sleeper ? 300 : 15000;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(enter(QString::fromLatin1(c.typed))) << c.name;
    // Above the longest limit of 15000 ms and well below the 60 seconds of the sleeper, so waiting
    // for the script to finish would fail.
    EXPECT_LT(clock.elapsed(), 20000) << c.name;
    ASSERT_EQ(messages.shown.size(), 1u) << c.name;
    EXPECT_EQ(messages.shown[0].first, MessageKind::Warning);
    // One helper per case is at fault: if the seal program is the working one, the warning must
    // name the unseal program.
    const QString named = c.seal == QStringLiteral(BRANNIC_HELPER_E) ? c.unseal : c.seal;
    EXPECT_TRUE(messages.shown[0].second.contains(named))
        << c.name << ": " << messages.shown[0].second.toStdString();
    EXPECT_EQ(dialog.LoginPassword, QString()) << c.name;
  }
}

TEST_F(LogonDialogTest, EnterUserNameAndControls) {
  dialog.EnterUserName(QStringLiteral("anna"));
  EXPECT_EQ(dialog.EditUser->text(), QStringLiteral("anna"));
  EXPECT_EQ(dialog.EditPW->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Tarvo Logon"));
}

}  // namespace
}  // namespace brannic
