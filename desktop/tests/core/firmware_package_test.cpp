// The package files are outside input: the readers' edges and the safe forms of names.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/firmware_package.h"

namespace brannic {
namespace {

// Each entry is a file name followed by two lines for checksum and size. The entries differ in
// what they test: a clean one, unusable numbers, extra colons and blanks, and one cut short by the
// end of the text.
const QByteArray kConfig =
    "Package for the demo logger\r\n"
    "Number of files: 0121\r\n"
    "Filename: 417_hp.bin\r\n"
    "CRC32: 3735928559\r\n"
    "Filesize: 1300\r\n"
    "Filename: 417_np.bin\r\n"
    "CRC32: x12\r\n"
    "Filesize: 99999999999\r\n"
    "Filename: a:b:417_bt.bin\r\n"
    "CRC32 : 7\r\n"
    "Filesize :  12 \r\n"
    "Filename: last.bin\r\n";

TEST(FirmwarePackage, ConfigEntriesAndSelection) {
  TUpdatePackage p;
  readConfigText(kConfig, p);
  EXPECT_EQ(p.selection, "0121");
  // Stops here if the count is wrong, since the checks below index the list directly.
  ASSERT_EQ(p.files.size(), 4u);
  EXPECT_EQ(p.files[0].filename, "417_hp.bin");
  // Larger than a signed 32-bit number can hold, so the value has to be read as unsigned.
  EXPECT_EQ(p.files[0].crc, 3735928559u);
  EXPECT_EQ(p.files[0].filesize, 1300u);
  // Not a number, or too large for 32 bits: 0.
  EXPECT_EQ(p.files[1].crc, 0u);
  EXPECT_EQ(p.files[1].filesize, 0u);
  // The text after the last ':' counts.
  EXPECT_EQ(p.files[2].filename, "417_bt.bin");
  EXPECT_EQ(p.files[2].filesize, 12u);
  // A last entry without its two lines keeps zeros.
  EXPECT_EQ(p.files[3].crc, 0u);
  // "0121": files 1 and 3 verified, file 2 sent only, file 4 left out; beyond: nothing.
  const struct {
    int k;
    bool selected, verified;
  } cases[] = {{1, true, true},   {2, true, false},  {3, true, true},
               {4, false, false}, {5, false, false}, {0, false, false}};
  // Files count from 1 and the last digit belongs to file 1, so "0121" is read from right to left.
  // File 4 has the leading 0, file 5 has no digit, and 0 is not a file number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    EXPECT_EQ(p.selected(c.k), c.selected);
    EXPECT_EQ(p.verified(c.k), c.verified);
  }
}

TEST(FirmwarePackage, PcCfgRangesAndFieldCounts) {
  TUpdatePackage p;
  // Two files, so numbers 1 and 2 are in range below and 3 is not. The lines without a label still
  // fill the checksum and size places of their entry.
  readConfigText("Number of files: 11\nFilename: a\n1\n2\nFilename: b\n3\n4\n", p);
  readPcCfgText(
      "VersionFName1:1:12\r\n"
      "VersionFName2:0:99\r\n"        // file number 0: ignored
      "VersionFName3:3:99\r\n"        // above the count: ignored
      "VersionFName2:2:x\r\n"         // not a number: version 0
      "VersionFName1:1:13:extra\r\n"  // four fields on a version line: ignored
      "File_Transfer:2:1:2\r\n"       // transfer type 1, model 2 for file 2
      "File_Transfer:0:1:1\r\n"       // ignored
      "File_Transfer:x:1:1\r\n"       // ignored
      "File_Transfer:1:1\r\n",        // three fields: ignored
      p);
  EXPECT_EQ(p.files[0].fileId, "VersionFName1");
  // Still 12: the later line with 13 has one field too many and must not overwrite the version.
  // Likewise the transfer type of file 1 stays 0, because its only line is a field short.
  EXPECT_EQ(p.files[0].swversion, 12u);
  EXPECT_EQ(p.files[0].TransferType, 0);
  EXPECT_EQ(p.files[1].fileId, "VersionFName2");
  EXPECT_EQ(p.files[1].swversion, 0u);
  EXPECT_EQ(p.files[1].TransferType, 1);
  EXPECT_EQ(p.files[1].RPCModel, 2);
}

TEST(FirmwarePackage, SelectionShorterThanTheFileList) {
  TUpdatePackage p;
  // One digit for two files: file 2 has none and counts as not selected.
  readConfigText("Number of files: 1\nFilename: a\n1\n2\nFilename: b\n3\n4\n", p);
  EXPECT_TRUE(p.verified(1));
  EXPECT_FALSE(p.selected(2));
}

TEST(FirmwarePackage, PackageListAndFiles) {
  const QStringList list = readPackageListText("1=/a/config.zqk\r\n\r\n2 = /b/config.zqk\n3\n");
  // Blanks around the '=' are dropped. A line without '=' and a number past the end both give an
  // empty text.
  EXPECT_EQ(packageListEntry(list, 1), "/a/config.zqk");
  EXPECT_EQ(packageListEntry(list, 2), "/b/config.zqk");
  EXPECT_EQ(packageListEntry(list, 3), "");
  EXPECT_EQ(packageListEntry(list, 4), "");
  const QStringList relative = readPackageListText("1=rpc/config.zqk\n2=/abs/config.zqk\n");
  // A relative entry is resolved against the folder of the list file, not the working directory. A
  // missing entry stays empty instead of turning into that folder's path.
  EXPECT_EQ(packageListPath(relative, 1, "/lists/filecontdnltest.zqk"), "/lists/rpc/config.zqk");
  EXPECT_EQ(packageListPath(relative, 2, "/lists/filecontdnltest.zqk"), "/abs/config.zqk");
  EXPECT_EQ(packageListPath(relative, 3, "/lists/filecontdnltest.zqk"), "");

  QTemporaryDir dir;
  TUpdatePackage p;
  // The folder exists but holds no such file, and the reader reports that by returning false.
  EXPECT_FALSE(readUpdatePackage(dir.path() + "/config.zqk", p));
}

// An image name must be a single file name: either kind of slash, ".." or an empty name gives an
// empty path. Two dots at the start of a longer name are allowed.
TEST(FirmwarePackage, NamesStayInsideTheirFolders) {
  const std::pair<const char*, const char*> images[] = {{"417.bin", "/pkg/417.bin"},
                                                        {"../x.bin", ""},
                                                        {"a/b.bin", ""},
                                                        {"a\\b", ""},
                                                        {"..", ""},
                                                        {"", ""},
                                                        {"..x.bin", "/pkg/..x.bin"}};
  for (const auto& [name, path] : images) {
    SCOPED_TRACE(name);
    EXPECT_EQ(packageImagePath("/pkg", name), path);
  }
  // Here unwanted characters are replaced instead of refused, so the result is always usable as
  // part of a name. Slash, backslash, blank and colon each become one '_', which is why the
  // backslash and blank in the next example give two.
  EXPECT_EQ(fileNamePart("../x/y"), ".._x_y");
  EXPECT_EQ(fileNamePart("0123.dev-x\\ a:b"), "0123.dev-x__a_b");
}

TEST(FirmwarePackage, Crc32) {
  // The widely published check value of CRC-32 for these nine digits; a different polynomial, bit
  // order or final inversion would not produce it.
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
}

}  // namespace
}  // namespace brannic
