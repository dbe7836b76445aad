/*
 * Seals and unseals a password by running a helper program and picking the result out of what it
 * prints. SealPassword and UnsealPassword differ in program, mode word and parser; both go through
 * runHelper, which feeds the machine key and the text to RunHiddenCommand and turns its outcome
 * into a problem text. The machine key comes from the processor's identifier, cut down to sixteen
 * hexadecimal digits.
 */
#include "core/sealing.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include "core/program_folder.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace brannic {

QString CpuIdentifierText() {
#if defined(__i386__) || defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) {
    char vendor[13] = {};
    // Cpuid returns the vendor text in the order EBX, EDX, ECX, lowest byte first: "Genu", "ineI",
    // "ntel". The thirteenth byte stays zero and ends the string.
    for (int i = 0; i < 4; ++i) {
      vendor[i] = static_cast<char>((ebx >> (8 * i)) & 0xFF);
      vendor[4 + i] = static_cast<char>((edx >> (8 * i)) & 0xFF);
      vendor[8 + i] = static_cast<char>((ecx >> (8 * i)) & 0xFF);
    }
    unsigned sig = 0, misc = 0, features1 = 0, features2 = 0;
    __get_cpuid(1, &sig, &misc, &features1, &features2);
    // The signature (family, model, stepping) first, so that it leads the machine key.
    return QStringLiteral("%1-%2-%3-%4")
        .arg(sig, 8, 16, QLatin1Char('0'))
        .arg(features2, 8, 16, QLatin1Char('0'))
        .arg(features1, 8, 16, QLatin1Char('0'))
        .arg(QString::fromLatin1(vendor))
        .toUpper();
  }
#endif
  // Reached on other processors and when cpuid reports no leaf 0.
  QFile id(QStringLiteral("/etc/machine-id"));
  if (!id.open(QIODevice::ReadOnly)) return QString();
  return QString::fromLatin1(id.read(256)).trimmed().toUpper();
}

QString MachineKeyFromText(const QString& cpuText) {
  QString key;
  for (const QChar c : cpuText) {
    // Lower-case letters and the dashes are dropped, so "000906EA-BFEBFBFF-..." gives
    // "000906EABFEBFBFF". Changing the order of the identifier's parts changes the key.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) key.append(c);
  }
  while (key.size() < 16) key.append(QLatin1Char('0'));
  return key.left(16);
}

QString GetMachineKey() { return MachineKeyFromText(CpuIdentifierText()); }

HelperRun RunHiddenCommand(const QString& program, const QStringList& arguments,
                           const QByteArray& input, const QString& workingFolder, int timeoutMs) {
  HelperRun run;
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.setWorkingDirectory(workingFolder);
  process.start(program, arguments, QIODevice::ReadWrite);
  // Starting has its own wait of up to timeoutMs; the clock for the run begins afterwards.
  if (!process.waitForStarted(timeoutMs)) {
    process.kill();
    process.waitForFinished(1000);
    return run;
  }
  run.started = true;
  process.write(input);
  // Gives the helper its end of input; one that reads to the end would otherwise wait until the
  // timeout.
  process.closeWriteChannel();
  QByteArray out;
  QElapsedTimer clock;
  clock.start();
  bool finished = false;
  while (!finished) {
    const qint64 left = timeoutMs - clock.elapsed();
    if (left <= 0) break;
    finished = process.waitForFinished(static_cast<int>(left));
    out += process.readAll();
    // waitForFinished also returns false for a process that has already ended, so the state tells
    // that case from a timeout.
    if (!finished && process.state() == QProcess::NotRunning) finished = true;
  }
  if (!finished) {
    run.timedOut = true;
    process.kill();
    process.waitForFinished(2000);
  } else {
    out += process.readAll();
    // A crash becomes -1, which runHelper reports as a failure.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }
  run.output = QString::fromLatin1(out);
  return run;
}

QString ParseSealOutput(const QString& output) {
  static const QString kStart = QStringLiteral("Result2:");
  const int at = output.indexOf(kStart);
  if (at < 0) return QString();
  const int from = at + kStart.size();
  // Searching from the start of the text ignores an earlier end mark: "Result2:AB12,#END" gives
  // "AB12".
  const int end = output.indexOf(QLatin1String(",#END"), from);
  return end < 0 ? output.mid(from) : output.mid(from, end - from);
}

QString ParseUnsealOutput(const QString& output) {
  static const QString kStart = QStringLiteral("Result3:");
  const int at = output.indexOf(kStart);
  if (at < 0) return QString();
  const QString rest = output.mid(at + kStart.size());
  for (const QChar c : rest) {
    // No end mark is cut off here, so even a trailing line feed, code 10, makes the result empty.
    if (c.unicode() < 32 || c.unicode() > 127) return QString();
  }
  return rest;
}

SealingHelpers SealingHelpers::defaults() {
  SealingHelpers h;
  h.sealProgram = programPath(QStringLiteral("share/E"));
  h.unsealProgram = programPath(QStringLiteral("share/D"));
  return h;
}

namespace {

// The helper's input: the machine key on the first line, then the text to the end.
SealResult runHelper(const QString& program, const QString& mode, const QString& text,
                     const QString& machineKey, int timeoutMs, QString (*parse)(const QString&)) {
  SealResult result;
  const QByteArray input = machineKey.toLatin1() + '\n' + text.toLatin1();
  const HelperRun run = RunHiddenCommand(program, {mode}, input, programFolder(), timeoutMs);
  if (!run.started) {
    result.problem = QStringLiteral("The program %1 could not be started.").arg(program);
  } else if (run.timedOut) {
    result.problem = QStringLiteral("The program %1 did not end in time.").arg(program);
  } else if (run.exitCode != 0) {
    result.problem = QStringLiteral("The program %1 failed.").arg(program);
  }
  // The output is parsed after a failure too, so text can be filled while problem is set. A
  // missing marker leaves both empty, so callers need to look at both.
  result.text = parse(run.output);
  return result;
}

}  // namespace

SealResult SealPassword(const QString& password, const QString& machineKey,
                        const SealingHelpers& helpers) {
  return runHelper(helpers.sealProgram, QStringLiteral("seal"), password, machineKey,
                   helpers.timeoutMs, &ParseSealOutput);
}

SealResult UnsealPassword(const QString& sealed, const QString& machineKey,
                          const SealingHelpers& helpers) {
  return runHelper(helpers.unsealProgram, QStringLiteral("unseal"), sealed, machineKey,
                   helpers.timeoutMs, &ParseUnsealOutput);
}

}  // namespace brannic
