// The program's entry: the splash screen, the configuration check, the offer to delete old
// system logs and the creation of the windows in their fixed order, then the event loop.
#pragma once

#include <QApplication>
#include <QString>
#include <functional>
#include <memory>

namespace brannic {

class TFormMain;
class TInputDialog;
class TTarvoDevice;
class TTarvoLogOn;
class Tlanguagedialog;
class TLoadSetpoints;
class TSetupForm;
class TSplashscreen;

// The program's windows, each created once.
struct BrannicWindows {
  std::unique_ptr<TSplashscreen> splash;
  std::unique_ptr<TFormMain> main;
  std::unique_ptr<TInputDialog> input;
  std::unique_ptr<TTarvoDevice> device;
  std::unique_ptr<TTarvoLogOn> logon;
  std::unique_ptr<Tlanguagedialog> language;
  std::unique_ptr<TLoadSetpoints> setpoints;
  std::unique_ptr<TSetupForm> setup;
  BrannicWindows();
  ~BrannicWindows();
};

struct EntryHooks {
  // Told the class name of each window as it is created (tests record the order).
  std::function<void(const QString&)> created;
  // Runs after the windows are created and before the event loop (the program's start).
  std::function<void(BrannicWindows&)> ready;
  // Replaces the event loop (tests); gets the exit code the loop would start from.
  std::function<int()> loop;
};

// The splash pauses of the start-up (1000, 500 and 700 ms) scaled by `percent` (setting
// SplashPausePercent of section Brannic; 0 in tests).
int RunBrannic(QApplication& app, BrannicWindows& windows, const EntryHooks& hooks);

}  // namespace brannic
