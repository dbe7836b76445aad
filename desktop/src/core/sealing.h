// The password sealing of the logon dialog: the machine key, the two helper programs of the
// program folder's "share/" (E seals, D unseals) and the readers of their output.
//
// The helpers are started without a shell, with an argument list that names only their mode;
// the password, the sealed text and the machine key go to their standard input (arguments are
// readable by every local user). The wait for a helper is bounded; a helper that does not end
// in time is killed.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace brannic {

// The processor's identifier text: vendor, signature and feature words read with the cpuid
// instruction, as upper-case hexadecimal; on a processor without cpuid the text of
// /etc/machine-id in upper case.
QString CpuIdentifierText();

// Keeps '0'-'9' and 'A'-'F' of `cpuText`, pads with '0' to 16 characters and keeps the first 16.
QString MachineKeyFromText(const QString& cpuText);
// MachineKeyFromText(CpuIdentifierText()).
QString GetMachineKey();

struct HelperRun {
  bool started = false;   // false: the program could not be started (missing, not executable)
  bool timedOut = false;  // killed after the bound
  int exitCode = -1;      // valid when started and not timed out
  QString output;         // standard output and standard error, as 8-bit (ISO-8859-1) text
};

// Runs `program` with `arguments` (no shell), writes `input` to its standard input and closes
// it, and collects everything it writes until it ends or `timeoutMs` passes (then it is
// killed). The working folder is `workingFolder`.
HelperRun RunHiddenCommand(const QString& program, const QStringList& arguments,
                           const QByteArray& input, const QString& workingFolder, int timeoutMs);

// The text after the first "Result2:" up to the first ",#END" after it (to the end when it is
// missing); "" without "Result2:".
QString ParseSealOutput(const QString& output);
// The text after the first "Result3:" to the end; "" without the marker or when any character
// of it lies outside the codes 32 to 127.
QString ParseUnsealOutput(const QString& output);

// The helper programs and the wait for them.
struct SealingHelpers {
  QString sealProgram;    // default: program folder + "/share/E"
  QString unsealProgram;  // default: program folder + "/share/D"
  int timeoutMs = 5000;
  static SealingHelpers defaults();
};

// The result of one sealing step; `problem` is empty when the helper ran and ended with 0.
struct SealResult {
  QString text;
  QString problem;
};

SealResult SealPassword(const QString& password, const QString& machineKey,
                        const SealingHelpers& helpers);
SealResult UnsealPassword(const QString& sealed, const QString& machineKey,
                          const SealingHelpers& helpers);

}  // namespace brannic
