/*
 * Checks how a machine key is derived and how passwords are sealed and unsealed by two external
 * helper programs. SealPassword and UnsealPassword hand the key and the text to a helper on its
 * standard input, then cut the result out of the output behind a marker. The tests cover these
 * readers on their own, then the real helpers, then small shell scripts standing in for a helper
 * that misbehaves.
 */
#include "core/sealing.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "helper_scripts.h"

namespace brannic {
namespace {

TEST(MachineKey, FiltersPadsAndCuts) {
  const struct {
    const char* cpu;
    const char* key;
  } cases[] = {
      {"0a1B-2c3D", "01B23D0000000000"},
      {"0123456789ABCDEF0123", "0123456789ABCDEF"},
      {"", "0000000000000000"},
      {"xyz", "0000000000000000"},
  };
  // Only the digits 0-9 and capital A-F are kept; small letters are dropped, not converted.
  // "0a1B-2c3D" thus leaves 01B23D, which is padded with zeros to 16 characters, and a longer text
  // is cut there.
  for (const auto& c : cases)
    EXPECT_EQ(MachineKeyFromText(QString::fromLatin1(c.cpu)), QString::fromLatin1(c.key)) << c.cpu;
}

TEST(MachineKey, OfThisMachineIsStableAndHexadecimal) {
  const QString key = GetMachineKey();
  EXPECT_EQ(key.size(), 16);
  EXPECT_EQ(key, GetMachineKey());
  EXPECT_NE(key, QStringLiteral("0000000000000000")) << CpuIdentifierText().toStdString();
}

TEST(HelperOutput, SealAndUnsealReaders) {
  const struct {
    bool seal;
    const char* output;
    const char* expected;
  } cases[] = {
      {true, "Result2:X,#END tail", "X"},
      {true, "noise Result2:ABC", "ABC"},
      {true, "Result2:,#END", ""},
      {true, "no marker ,#END", ""},
      {true, "Result2:A,#ENDResult2:B,#END", "A"},
      {false, "Result3:secret", "secret"},
      {false, "Result3:secret\n", ""},
      {false,
       "Result3:s\xe9"
       "cret",
       ""},
      {false, "Result3:", ""},
      {false, "secret", ""},
      {false, "x Result3:a b~", "a b~"},
  };
  // Both readers ignore what precedes their marker and return an empty text without it. The seal
  // reader stops at the first ",#END", or at the end of the output if there is none. The unseal
  // reader takes all the rest, but refuses it if it contains a line feed or a code above 127.
  for (const auto& c : cases) {
    const QString out = QString::fromLatin1(c.output);
    EXPECT_EQ(c.seal ? ParseSealOutput(out) : ParseUnsealOutput(out),
              QString::fromLatin1(c.expected))
        << c.output;
  }
}

class SealingHelpersTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  SealingHelpers real() const {
    SealingHelpers h;
    h.sealProgram = QStringLiteral(BRANNIC_HELPER_E);
    h.unsealProgram = QStringLiteral(BRANNIC_HELPER_D);
    return h;
  }
};

TEST_F(SealingHelpersTest, RoundTripKeepsEveryAsciiCharacter) {
  const QString key = QStringLiteral("0123456789ABCDEF");
  // Blanks at both ends, quotes and shell characters would be changed if a shell ever interpreted
  // the password.
  const QString password = QStringLiteral(" pa ss \"q\" 'x' & | < > % ; $(id) `id` \\ ");
  const SealResult sealed = SealPassword(password, key, real());
  ASSERT_TRUE(sealed.problem.isEmpty()) << sealed.problem.toStdString();
  EXPECT_FALSE(sealed.text.isEmpty());
  EXPECT_FALSE(sealed.text.contains(QStringLiteral("pa ss")));
  const SealResult clear = UnsealPassword(sealed.text, key, real());
  EXPECT_TRUE(clear.problem.isEmpty());
  EXPECT_EQ(clear.text, password);
  // Sealing twice gives two different texts (a fresh nonce), both unsealing the same.
  EXPECT_NE(SealPassword(password, key, real()).text, sealed.text);
}

TEST_F(SealingHelpersTest, NonAsciiLetterComesBackByteForByteFromTheHelper) {
  // The unseal reader refuses codes above 127, so the helper's own output is checked here.
  const QString key = QStringLiteral("0123456789ABCDEF");
  const QString password = QString::fromUtf8("gr\xc3\xbcn & blau");
  const SealResult sealed = SealPassword(password, key, real());
  ASSERT_TRUE(sealed.problem.isEmpty());
  // The input is the key, a line feed and then the sealed text, the same layout that the seal
  // helper gets.
  const HelperRun run =
      RunHiddenCommand(QStringLiteral(BRANNIC_HELPER_D), {"unseal"},
                       key.toLatin1() + '\n' + sealed.text.toLatin1(), dir.path(), 5000);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, QStringLiteral("Result3:") + password);
  EXPECT_EQ(ParseUnsealOutput(run.output), QString());
}

TEST_F(SealingHelpersTest, AnotherKeyOrATamperedTextDoesNotUnseal) {
  const QString key = QStringLiteral("0123456789ABCDEF");
  const QString sealed = SealPassword(QStringLiteral("secret"), key, real()).text;
  ASSERT_FALSE(sealed.isEmpty());
  QString tampered = sealed;
  // Swapping 0 and 1 makes sure the character really changes, whatever it was.
  tampered[30] = tampered[30] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
  for (const auto& [text, k] :
       {std::pair{sealed, QStringLiteral("0123456789ABCDE0")}, std::pair{tampered, key},
        std::pair{QStringLiteral("zz"), key}, std::pair{QString(), key}}) {
    // A wrong key, a changed text, a text that is not in sealed form and an empty one must each
    // give no text and a stated problem.
    const SealResult r = UnsealPassword(text, k, real());
    EXPECT_EQ(r.text, QString());
    EXPECT_FALSE(r.problem.isEmpty());
  }
}

TEST_F(SealingHelpersTest, NoSecretReachesTheCommandLine) {
  // A stand-in records its command line and its input, then runs the real helper.
  const QString record = dir.filePath(QStringLiteral("cmdline"));
  const QString input = dir.filePath(QStringLiteral("input"));
  SealingHelpers h = real();
  // The script copies its own command line from /proc, turning the NUL separators into blanks, and
  // tees its input to a second file. It then runs the real helper with the same arguments, so
  // sealing still has to succeed. Reading /proc ties this test to Linux.
  h.sealProgram = test::writeScript(
      dir.path(), QStringLiteral("E"),
      QStringLiteral("tr '\\0' ' ' < /proc/$$/cmdline > '%1'\ntee '%2' | exec '%3' \"$@\"")
          .arg(record, input, QStringLiteral(BRANNIC_HELPER_E)));
  const QString key = QStringLiteral("0123456789ABCDEF");
  const SealResult sealed = SealPassword(QStringLiteral("my secret"), key, h);
  EXPECT_TRUE(sealed.problem.isEmpty());
  EXPECT_FALSE(sealed.text.isEmpty());
  QFile cmd(record);
  ASSERT_TRUE(cmd.open(QIODevice::ReadOnly));
  const QByteArray line = cmd.readAll();
  EXPECT_TRUE(line.contains("seal")) << line.constData();
  EXPECT_FALSE(line.contains("secret")) << line.constData();
  EXPECT_FALSE(line.contains("0123456789ABCDEF")) << line.constData();
  QFile in(input);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  // No line feed follows the password, since it would become part of the sealed text.
  EXPECT_EQ(in.readAll(), QByteArray("0123456789ABCDEF\nmy secret"));
}

TEST_F(SealingHelpersTest, StandInsForOutputsErrorsAndHangs) {
  const struct {
    const char* name;
    const char* body;
    int timeoutMs;
    const char* text;
    bool problem;
  } cases[] = {
      {"fixed", "printf 'Result2:X,#END tail'", 5000, "X", false},
      {"stderr", "printf 'Result2:Y,#END' >&2", 5000, "Y", false},
      {"echo", "cat", 5000, "", false},
      {"fails", "printf 'Result2:Z,#END'; exit 3", 5000, "Z", true},
      {"sleeps", "exec sleep 60", 300, "", true},
  };
  // Standard error is read like standard output. A failing exit code reports a problem but still
  // returns the text. The echoing helper gives neither text nor problem, so an empty problem alone
  // does not mean that a text came back.
  for (const auto& c : cases) {
    SealingHelpers h;
    h.sealProgram =
        test::writeScript(dir.path(), QString::fromLatin1(c.name), QString::fromLatin1(c.body));
    h.timeoutMs = c.timeoutMs;
    QElapsedTimer clock;
    clock.start();
    const SealResult r = SealPassword(QStringLiteral("pw"), QStringLiteral("0000"), h);
    // The limit is far below the 60 seconds of the sleeping helper, so the test fails if the
    // timeout does not end the wait.
    EXPECT_LT(clock.elapsed(), 20000) << c.name;
    EXPECT_EQ(r.text, QString::fromLatin1(c.text)) << c.name;
    EXPECT_EQ(!r.problem.isEmpty(), c.problem) << c.name;
  }
  SealingHelpers missing;
  missing.sealProgram = dir.filePath(QStringLiteral("absent"));
  const SealResult r = SealPassword(QStringLiteral("pw"), QStringLiteral("0000"), missing);
  // The problem names the program that could not be started.
  EXPECT_TRUE(r.problem.contains(missing.sealProgram));
}

}  // namespace
}  // namespace brannic
