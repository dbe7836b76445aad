// The bounded wait for two collected cycles of the device window (saving a setpoint file and the
// read-back of the setpoint load dialog): the question cycle keeps running on the event loop
// while a local loop waits for the collection, for the deadline, or for logging to stop.
#pragma once

#include <QStringList>
#include <functional>

namespace brannic {

class TTarvoDevice;

enum class CollectOutcome { Complete, Mismatches, TimedOut, Stopped };

// Resets the device window's collection, runs `startLog` (logging afresh), waits and runs
// `stopLog`. `valueStrings` gets the collected value strings and `errors` the mismatch count.
// Complete: two equally long strings; Mismatches: the device window gave up (errors > 2);
// TimedOut: `timeoutMs` passed; Stopped: logging was not running or stopped meanwhile.
CollectOutcome CollectTwoCycles(TTarvoDevice& device, const std::function<void()>& startLog,
                                const std::function<void()>& stopLog, int timeoutMs,
                                QStringList& valueStrings, int& errors);

}  // namespace brannic
