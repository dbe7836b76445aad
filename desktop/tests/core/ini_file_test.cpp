/*
 * Checks an INI reader and writer that finds sections and keys regardless of case but keeps their
 * spelling, order and comments when writing back. Most tests load bytes, query or edit them
 * through the object, and compare either the values or the complete output. The file tests go
 * through a path instead, and cover the 8-bit encoding, the line ends and a path that cannot be
 * saved.
 */
#include "core/ini_file.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace brannic {
namespace {

TEST(IniFile, LookupIgnoresCaseOfSectionsAndKeys) {
  IniFile ini;
  ini.loadFromBytes(
      "; leading comment\r\n[CommInitTarvo]\r\nPauseTime=2000\r\n[System]\r\n"
      "LanguageFile_Current=English.lng\r\n");
  EXPECT_EQ(ini.readString("comminittarvo", "PAUSETIME"), "2000");
  EXPECT_EQ(ini.readInteger("COMMINITTARVO", "pausetime", 0), 2000);
  EXPECT_EQ(ini.readString("system", "languagefile_current"), "English.lng");
  EXPECT_TRUE(ini.sectionExists("SYSTEM"));
  EXPECT_FALSE(ini.valueExists("System", "Missing"));
  EXPECT_EQ(ini.readString("Nope", "x", "fallback"), "fallback");
  EXPECT_EQ(ini.sections(), (QStringList{"CommInitTarvo", "System"}));
}

TEST(IniFile, EditsInPlaceAndKeepsOrder) {
  IniFile ini;
  ini.loadFromBytes("[A]\r\nOne=1\r\n; note\r\nTwo=2\r\nThree=3\r\n\r\n[B]\r\nX=y\r\n");
  ini.writeString("a", "TWO", "22");
  ini.writeString("A", "Four", "4");
  ini.writeString("C", "New", "n");
  EXPECT_EQ(ini.readSection("A"), (QStringList{"One", "Two", "Three", "Four"}));
  EXPECT_EQ(ini.readSectionValues("A"), (QStringList{"One=1", "Two=22", "Three=3", "Four=4"}));
  // A new key goes after the section's last key and before the blank line that ends the section. A
  // new section goes to the end of the file.
  EXPECT_EQ(QString::fromLatin1(ini.toBytes()),
            "[A]\r\nOne=1\r\n; note\r\nTwo=22\r\nThree=3\r\nFour=4\r\n\r\n[B]\r\nX=y\r\n"
            "[C]\r\nNew=n\r\n");
  ini.deleteKey("A", "one");
  EXPECT_EQ(ini.readSection("A"), (QStringList{"Two", "Three", "Four"}));
  // Lookups must still find the keys behind a removed one.
  EXPECT_EQ(ini.readString("A", "Three"), "3");
  ini.eraseSection("b");
  EXPECT_FALSE(ini.sectionExists("B"));
  EXPECT_EQ(ini.readString("C", "New"), "n");
}

TEST(IniFile, ValuesAreVerbatim) {
  IniFile ini;
  ini.loadFromBytes(
      "[S]\r\n  Key  =a=b  \r\nEmpty=\r\nBool1=TRUE \r\nBool2=false\r\n"
      "Hex=0x10\r\nBad=12x\r\n");
  // The key is trimmed and the line split at its first equals sign; the value keeps its trailing
  // blanks.
  EXPECT_EQ(ini.readString("S", "Key"), "a=b  ");
  // A key that is present but empty returns the empty text, not the default.
  EXPECT_EQ(ini.readString("S", "Empty", "d"), "");
  EXPECT_TRUE(ini.readBool("S", "Bool1", false));
  EXPECT_FALSE(ini.readBool("S", "Bool2", true));
  EXPECT_EQ(ini.readInteger("S", "Hex", 0), 16);
  // Trailing letters make the whole number invalid, so the default is returned instead of 12.
  EXPECT_EQ(ini.readInteger("S", "Bad", 7), 7);
}

TEST(IniFile, FileWithoutFinalLineEndIsReadWholeAndLatin1RoundTrips) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.path() + "/system_x.inn";
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        "[S]\nA=1\nCity=K\xf8"
        "benhavn\nLast=end");  // LF only, ISO-8859-1, no final end
  }
  IniFile ini(path);
  EXPECT_EQ(ini.readString("S", "Last"), "end");
  EXPECT_EQ(ini.readString("S", "City"), QString::fromUtf8("K\xc3\xb8"
                                                           "benhavn"));
  ini.writeString("S", "A", "2");
  ASSERT_TRUE(ini.save());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Saving ends every line with CR LF, the last one included, and keeps ø as the single byte 0xF8.
  EXPECT_EQ(f.readAll(), QByteArray("[S]\r\nA=2\r\nCity=K\xf8"
                                    "benhavn\r\nLast=end\r\n"));
}

TEST(IniFile, MissingFileIsEmpty) {
  IniFile ini("/nonexistent/dir/file.inn");
  EXPECT_TRUE(ini.sections().isEmpty());
  // The directory does not exist, so save reports failure through its return value.
  EXPECT_FALSE(ini.save());
}

}  // namespace
}  // namespace brannic
