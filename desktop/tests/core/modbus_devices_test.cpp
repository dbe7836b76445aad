// The device part of a profile: device sections, read and write lists in their stored form,
// register tables, the cycle read list and the device addresses.
#include "core/modbus_devices.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/ini_file.h"

namespace brannic {
namespace {

class DevicePanelTest : public ::testing::Test {
 protected:
  // Writes the profile to a temporary file and has the panel parse it. Both paths are set before
  // InitQuestionStringlistStructures, because the device list is not read while the working path
  // is empty. Calling load again replaces the earlier profile.
  void load(const QByteArray& profile) {
    ASSERT_TRUE(dir_.isValid());
    const QString path = dir_.filePath("p.pls");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(profile);
    // Closing flushes the text to disk before the panel opens the same file.
    f.close();
    panel.SetMpanelWorkingpath(dir_.path() + '/');
    panel.SetMpanelPLSpath(path);
    panel.InitQuestionStringlistStructures();
  }
  QTemporaryDir dir_;
  TModbusProfile panel;
};

TEST_F(DevicePanelTest, DeviceSections) {
  const struct {
    const char* name;
    QByteArray profile;
    int devices;
    int readLists, writeLists;  // of the first device
  } cases[] = {
      {"Enable, R1, W1, X1", "[Device1]\nEnable=1\nR1=1;3;0;2;Regs;\nW1=1;6;0;1;\nX1=9\n", 1, 1, 1},
      {"lower-case device", "[device1]\nEnable=1\nR1=1;3;0;2;Regs;\n", 0, 0, 0},
      {"Device without Enable", "[MyDevice]\nR1=1;3;0;2;Regs;\n", 0, 0, 0},
      {"only Enable", "[Device]\nEnable=true\n", 1, 0, 0},
      {"Enable in another case", "[Device]\nENABLE=0\nR1=1;3;0;2;Regs;\n", 1, 1, 0},
      {"keys r and w in lower case", "[Device]\nEnable=1\nr1=1;3;0;2;Regs;\nw1=1;6;0;1;\n", 1, 0,
       0},
  };
  // Section names and the R and W prefixes are matched with their case, while Enable is found in
  // any case. Enable=0 still yields a device, and a key such as X1 ends up in neither list.
  for (const auto& c : cases) {
    load(c.profile);
    ASSERT_EQ(panel.FMDeviceList.Count(), c.devices) << c.name;
    if (c.devices == 0) continue;
    const TMDevice* d = panel.FMDeviceList.GetDevice(0);
    EXPECT_EQ(d->ReadList.size(), c.readLists) << c.name;
    EXPECT_EQ(d->WriteList.size(), c.writeLists) << c.name;
  }
}

TEST_F(DevicePanelTest, StoredListsCycleAndWriteLists) {
  load(
      "[Info]\nx=1\n"
      "[Device Boiler]\nEnable=true\nR1=1;3;0;2;BoilerRegs;\nW1=1;6;0;1;\nR2=1;4;100;3;Other;\n"
      "[Device Off]\nEnable=0\nR1=2;3;0;1;OffRegs;\nW1=2;6;0;1;\n"
      "[Device Two]\nEnable=1\nR1=3;3;10;1;TwoRegs;\n");
  ASSERT_EQ(panel.FMDeviceList.Count(), 3);
  const TMDevice* boiler = panel.FMDeviceList.GetDevice(0);
  EXPECT_TRUE(boiler->Enabled);
  EXPECT_EQ(boiler->Name, "Device Boiler");
  // The entry's value, the section name and the position after the first entry.
  EXPECT_EQ(boiler->ReadList, (QStringList{"1;3;0;2;BoilerRegs;Device Boiler;0;",
                                           "1;4;100;3;Other;Device Boiler;2;"}));
  EXPECT_EQ(boiler->WriteList, (QStringList{"1;6;0;1;Device Boiler;1;"}));
  // A disabled device stays in the device list, but its entries are missing from the cycle and
  // write lists below.
  EXPECT_FALSE(panel.FMDeviceList.GetDevice(1)->Enabled);
  EXPECT_EQ(panel.CycleReadList,
            (QStringList{"1;3;0;2;BoilerRegs;Device Boiler;0;", "1;4;100;3;Other;Device Boiler;2;",
                         "3;3;10;1;TwoRegs;Device Two;0;"}));
  EXPECT_EQ(panel.WriteList, (QStringList{"1;6;0;1;Device Boiler;1;"}));
  EXPECT_EQ(panel.CycleReadListGetListText(),
            "1;3;0;2;BoilerRegs;Device Boiler;0;\n1;4;100;3;Other;Device Boiler;2;\n"
            "3;3;10;1;TwoRegs;Device Two;0;\n");
  EXPECT_EQ(panel.FMDeviceList.GetDevice(3), nullptr);
}

TEST_F(DevicePanelTest, RegisterTablesAreSortedRowsWithTheKeyLast) {
  load(
      "[Device]\nEnable=1\nR1=1;3;0;2;Regs;\nR2=1;3;0;2;Missing;\n"
      "[Regs]\nk1=Beta;x;0;100;1;0;11;4;1;;;;;;Group;\nk2=Alpha;x;0;50;0;0;10;3;0;;;;;;Group;\n");
  const TMDevice* d = panel.FMDeviceList.GetDevice(0);
  // There is one table per read list entry, in the same order. A missing section gives an empty
  // table, so the indexes still match.
  ASSERT_EQ(d->ReadListText.size(), 2u);
  const StringGrid& grid = d->ReadListText[0];
  ASSERT_EQ(grid.rowCount(), 2);
  // Column 0 is a row number put in front, so field n of the stored line is found in column n + 1.
  // The rows are sorted by name, which places k2 (Alpha) before k1 (Beta).
  EXPECT_EQ(grid.cell(0, 0), "0");
  EXPECT_EQ(grid.cell(1, 0), "Alpha");
  EXPECT_EQ(grid.cell(1, 1), "Beta");
  EXPECT_EQ(grid.cell(7, 0), "10");             // Modbus address
  EXPECT_EQ(grid.cell(15, 0), "Group");         // group name
  EXPECT_EQ(grid.cell(16, 0), "k2");            // the key last
  EXPECT_EQ(d->ReadListText[1].rowCount(), 0);  // no such section
}

TEST_F(DevicePanelTest, ModbusIdByExactName) {
  load(
      "[Device A]\nEnable=1\nR1= 17 ;3;0;2;Regs;\n[Device B]\nEnable=1\nR1=x;3;0;2;Regs;\n"
      "[Device C]\nEnable=1\n");
  const struct {
    const char* name;
    int id;
  } cases[] = {{"Device A", 17}, {"device a", -1}, {"Device B", -1}, {"Device C", -1}, {"", -1}};
  // The id is the first field of the device's first read entry, with blanks trimmed. An id that is
  // no number, a device without read entries and an unknown name all give -1.
  for (const auto& c : cases) EXPECT_EQ(panel.GetModbusIDFromDeviceName(c.name), c.id) << c.name;
}

TEST_F(DevicePanelTest, NothingIsReadWithoutAWorkingPath) {
  load("[Device]\nEnable=1\nR1=1;3;0;2;Regs;\n");
  ASSERT_EQ(panel.FMDeviceList.Count(), 1);
  panel.SetMpanelWorkingpath(QString());
  panel.ReadDeviceListFromFile();
  // An empty working path leaves the earlier list as it was instead of clearing it.
  EXPECT_EQ(panel.FMDeviceList.Count(), 1);
}

TEST_F(DevicePanelTest, AnswersLandInTheFirstDevicesList) {
  load("[Device 1]\nEnable=1\nR1=1;3;0;2;Regs;\n[Device 2]\nEnable=1\n");
  // Storing at index 2 first fills the list with empty texts up to that index, so answers may
  // arrive in any order.
  panel.StoreResponse(2, "c");
  panel.StoreResponse(0, "a");
  EXPECT_EQ(panel.FMDeviceList.GetDevice(0)->ResponsList, (QStringList{"a", "", "c"}));
  EXPECT_TRUE(panel.FMDeviceList.GetDevice(1)->ResponsList.isEmpty());
}

}  // namespace
}  // namespace brannic
