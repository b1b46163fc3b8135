#pragma once

#include <QString>
#include <QStringList>

// Starts a system command hidden and without waiting for it.
class CommandStarter
{
public:
    virtual ~CommandStarter() = default;
    // The new process id, or 0 when the command could not be started.
    virtual qint64 startHidden(const QString &program, const QStringList &arguments) = 0;
};

class ProcessStarter final : public CommandStarter
{
public:
    qint64 startHidden(const QString &program, const QStringList &arguments) override;
};
