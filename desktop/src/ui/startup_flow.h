// The main window's start-up: the first step 200 ms after the window's creation, which takes the
// command line, logs in to the portal (command-line credentials first, then the log-on dialog
// until a login succeeds or is cancelled), tests the device given by -devid and chooses its
// profile from the system file's model tables, or lets the user choose a device.
//
// The flow keeps what only the start-up needs (the command line and its values, the system
// file's start-up switches, the exit code) and drives the window through its public operations.
#pragma once

#include <QStringList>

#include "core/command_line.h"

namespace brannic {

class IniFile;
class TFormMain;

class TStartupFlow {
 public:
  explicit TStartupFlow(TFormMain& form);

  // The arguments of the command line without the program name.
  void setArguments(const QStringList& arguments) { Arguments_ = arguments; }
  // The start-up switches of the system file (sections Port, Profile, ModelFamily, ModelProfile
  // and LogAutoStart).
  void ReadSwitches(const IniFile& sys);

  // The start-up step after the window's update values are cleared: the profile choice without
  // a port scan, then, with the device window enabled, the command line, the login, the device
  // test or the device choice; the chart and the setpoint page; the log's automatic start.
  void Run();
  // Walks the command line; -1 when an argument could not be parsed.
  int EvalSystemParameters();
  // The login loop; 0 after a login, else the last result (the dialog cancelled, no dialog).
  int PortalLogin();
  // Tests the device of -devid and loads its profile (automatic choice or the user's).
  void TestProfileTarvo();
  void DoPortScanMode();

  const TCommandLineParameters& CommandLineParameters() const { return commandLineParameters_; }
  // The exit code of the run when the window closes (1 after a bad command line or login).
  int ExitCode() const { return ExitCode_; }
  // Whether the device may be changed ("Change DeviceID"): no -devid was given.
  bool ShowButtonDevid() const { return ShowButtonDevid_; }
  bool doPortScan() const { return PortScan_; }
  bool doAutoloadProfile() const { return AutoloadProfile_; }
  const QStringList& AutoloadModels() const { return ModelProfile_; }
  bool doLogAutoStart() const { return LogAutoStart_; }
  // Set by -debugShowEEPanel true and -debugShowFlashPanel true.
  bool ShowEEPanelRequested() const { return ShowEEPanelRequested_; }
  bool ShowFlashPanelRequested() const { return ShowFlashPanelRequested_; }

 private:
  // Ends the run with exit code 1.
  void fail();

  TFormMain& form_;
  QStringList Arguments_;
  TCommandLineParameters commandLineParameters_;
  bool ShowButtonDevid_ = false;
  bool PortScan_ = false;
  bool AutoloadProfile_ = false;
  QStringList ModelFamily_;   // section ModelFamily, "key=value"
  QStringList ModelProfile_;  // section ModelProfile, "key=value"
  bool LogAutoStart_ = false;
  int ExitCode_ = 0;
  bool ShowEEPanelRequested_ = false;
  bool ShowFlashPanelRequested_ = false;
};

// Removes the files of the device library's user folder (tarvo_config/users of the program
// folder); links and files in use stay.
void DeleteTarvoUserFolder();

}  // namespace brannic
