// The main window's part of the firmware update and the service functions: the device window's
// "Change DeviceID" runs the main window's setup command. The "Update Firmware" button of the
// tab bar clicks the device window's button (mainform_start.cpp).
#include "ui/mainform.h"
#include "ui/tarvodriver.h"

namespace brannic {

void TFormMain::ConnectFirmwareService() {
  if (!TarvoDevice_) return;
  TarvoDevice_->RunSetupCommand = [this] { Setup1Click(); };
}

}  // namespace brannic
