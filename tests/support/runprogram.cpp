/*
 * Runs a program to its end while the event loop runs, and collects its exit status, elapsed time
 * and both outputs. On timeout the program is killed and a default Run comes back: status -1,
 * empty outputs, 0 ms.
 */
#include "runprogram.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

Run runProgram(const QString &program, const QStringList &arguments, int timeoutMs,
               const QProcessEnvironment &environment)
{
    QProcess process;
    // An empty environment leaves the inherited one in place.
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    process.closeWriteChannel();
    Run run;
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.ms = clock.elapsed();
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}
