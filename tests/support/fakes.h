#pragma once

#include "platform/commandstarter.h"
#include "platform/controllerlink.h"
#include "platform/ports.h"
#include "platform/prompts.h"
#include "platform/settingsstore.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>

// A link that sends nothing: it records what it was asked to send and lets a
// test inject arrivals, errors, a close, and failing sends.
class FakeLink final : public ControllerLink
{
    Q_OBJECT
public:
    struct Sent {
        QString host;
        QByteArray bytes;
    };

    void setRemoteHost(const QString &host) override { m_host = host; }
    bool send(const QByteArray &datagram) override;
    void close() override { ++closeCount; }

    void arrive(const QByteArray &datagram) { Q_EMIT datagramArrived(datagram); }
    void failEndpoint() { Q_EMIT errorOccurred(10054, QStringLiteral("fake error")); }
    void reportClosed() { Q_EMIT closed(); }

    QList<Sent> sent;      // successful sends, in order
    int failNextSends = 0; // the next n sends fail
    bool failAllSends = false;
    int closeCount = 0;

    QByteArray lastBytes() const { return sent.isEmpty() ? QByteArray() : sent.last().bytes; }

private:
    QString m_host;
};

// Prompts answered from a script. A question the script did not expect, or a
// scripted answer left unused, fails the running test when this object goes,
// unless the test called allowUnused().
class ScriptedPrompts final : public Prompts
{
public:
    ScriptedPrompts() = default;
    ScriptedPrompts(const ScriptedPrompts &) = delete;
    ScriptedPrompts &operator=(const ScriptedPrompts &) = delete;
    ~ScriptedPrompts() override;

    struct Box {
        Kind kind;
        QString text;
        QString title;
    };
    struct Input {
        QString prompt;
        QString title;
        QString defaultText;
    };

    // Answers in order; an Information, Critical or Plain box takes Answer::Ok.
    void expect(Answer answer) { m_answers.append(answer); }
    void expectInput(const QString &answer) { m_inputs.append(answer); }

    Answer message(Kind kind, const QString &text, const QString &title) override;
    QString input(const QString &prompt, const QString &title, const QString &defaultText) override;
    void beep() override { ++beeps; }

    // Empty when every scripted answer was used and no box came unasked.
    QString problems() const;
    // For a test that scripts answers a run may or may not need.
    void allowUnused() { m_strict = false; }

    QList<Box> boxes;
    QList<Input> inputs;
    int beeps = 0;
    // Runs inside a box, before it is answered (a nested event loop's work).
    std::function<void()> whileOpen;

private:
    QList<Answer> m_answers;
    QStringList m_inputs;
    QStringList m_problems;
    bool m_strict = true;
};

// A store in memory with the commit semantics of the real one: changes are
// staged and reach `committed` only at Commit().
class MemoryStore final : public SettingsStore
{
public:
    QString GetSetting(const QString &application, const QString &section, const QString &key,
                       const QString &defaultValue) override;
    void SaveSetting(const QString &application, const QString &section, const QString &key,
                     const QString &value) override;
    void DeleteSetting(const QString &application, const QString &section) override;
    bool Commit() override;
    Failure LastFailure() const override
    {
        return failCommit ? Failure{QStringLiteral("/fake/Zomar.ini"), QStringLiteral("No space left on device")}
                          : Failure{};
    }

    // "Zomar/Start/VezSzam" -> " 3"
    QMap<QString, QString> committed;
    bool failCommit = false;
    int commits = 0;

private:
    QMap<QString, QString> m_staged;
    bool m_dirty = false;
};

class FakeStarter final : public CommandStarter
{
public:
    qint64 startHidden(const QString &program, const QStringList &arguments) override
    {
        started.append(QPair(program, arguments));
        return pid;
    }
    QList<QPair<QString, QStringList>> started;
    qint64 pid = 4242;
};
