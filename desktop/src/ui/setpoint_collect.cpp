/*
 * Clears the device's collection, starts logging and spins a local event loop until a 5 ms poll or
 * a single-shot deadline ends it, then stops logging and copies the results out.
 */
#include "ui/setpoint_collect.h"

#include <QEventLoop>
#include <QTimer>

#include "ui/tarvodriver.h"

namespace brannic {

CollectOutcome CollectTwoCycles(TTarvoDevice& device, const std::function<void()>& startLog,
                                const std::function<void()>& stopLog, int timeoutMs,
                                QStringList& valueStrings, int& errors) {
  valueStrings.clear();
  errors = 0;
  // Must happen before `startLog`: the poll judges completion by this count alone, so a leftover 3
  // would end the wait at once.
  device.SetDatapointListCount = 0;
  device.Error_SetDatapointListCount = 0;
  device.SetDatapointList.clear();
  if (startLog) startLog();
  CollectOutcome outcome = CollectOutcome::TimedOut;
  if (!device.logging()) {
    outcome = CollectOutcome::Stopped;
  } else {
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
      outcome = CollectOutcome::TimedOut;
      loop.quit();
    });
    // The collection advances only at the end of a cycle; a short poll keeps this loop
    // independent of the device window's hooks, which the main window owns.
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      // Tested before `logging()`, so a collection that is full when logging ends still counts as
      // Complete.
      if (device.SetDatapointListCount >= 3) {
        outcome = CollectOutcome::Complete;
        loop.quit();
      } else if (!device.logging()) {
        outcome = CollectOutcome::Stopped;
        loop.quit();
      }
    });
    deadline.start(std::max(1, timeoutMs));
    poll.start();
    loop.exec();
  }
  if (stopLog) stopLog();
  errors = device.Error_SetDatapointListCount;
  // With 3 mismatches Complete turns into Mismatches, with 2 it stays; TimedOut and Stopped are
  // kept whatever the count.
  if (outcome == CollectOutcome::Complete && errors > 2) outcome = CollectOutcome::Mismatches;
  valueStrings = device.SetDatapointList;
  return outcome;
}

}  // namespace brannic
