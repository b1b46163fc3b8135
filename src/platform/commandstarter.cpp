/*
 * Starts a program detached, with both output streams discarded, returning its process id or 0
 * when it could not start.
 */
#include "platform/commandstarter.h"

#include <QProcess>

qint64 ProcessStarter::startHidden(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    return process.startDetached(&pid) ? pid : 0;
}
