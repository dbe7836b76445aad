// The program's windows, for the start-up that creates every one in its order: the main window
// (mainform.h), the value input dialog and the setpoint load dialog.
#pragma once

#include "ui/finputdialog.h"
#include "ui/loadsetpointtodevice.h"
#include "ui/mainform.h"
