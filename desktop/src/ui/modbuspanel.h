// The hidden setpoint panel of the main window: the device part of the open profile (devices,
// read and write lists, register tables, the cycle read list) and the state the main window,
// the device window and the setpoint dialogs share through it.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>

#include "core/modbus_devices.h"
#include "ui/aled.h"

namespace brannic {

class TModbusPanel : public QWidget, public TModbusProfile {
 public:
  explicit TModbusPanel(QWidget* parent = nullptr);

  QPlainTextEdit* MemoDebug;
  TALed* Operating_LED;
  QLabel* labmodbuscomm;
  QTimer* EvalPayLoadTimer;  // 100 ms, off
};

}  // namespace brannic
