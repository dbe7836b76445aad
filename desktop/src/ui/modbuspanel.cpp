/*
 * Builds the panel's widgets and its timer as children of the panel, so Qt deletes them together
 * with it; the timer is set up but not started.
 */
#include "ui/modbuspanel.h"

#include <QVBoxLayout>

namespace brannic {

TModbusPanel::TModbusPanel(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  Operating_LED = new TALed(this);
  labmodbuscomm = new QLabel(this);
  MemoDebug = new QPlainTextEdit(this);
  MemoDebug->setReadOnly(true);
  layout->addWidget(Operating_LED);
  layout->addWidget(labmodbuscomm);
  layout->addWidget(MemoDebug);
  EvalPayLoadTimer = new QTimer(this);
  EvalPayLoadTimer->setInterval(100);
}

}  // namespace brannic
