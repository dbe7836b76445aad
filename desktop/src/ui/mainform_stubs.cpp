// Provisional bodies of main window methods that other topics provide. Each topic deletes its
// block here when it brings the real method in a .cpp of its own. Until then they keep the
// program running: the update step shows each cycle in the chart page's table, logging starts
// and stops the device window's cycle.
#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/status_unit.h"
#include "core/vexhal.h"
#include "ui/cycletable.h"
#include "ui/mainform.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {

// ---- setpoints (issue 49) -------------------------------------------------------------------

void TFormMain::BuildSetpointTree() {}

void TFormMain::ArrangeSetpointPage() {}

}  // namespace brannic
