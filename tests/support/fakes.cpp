/*
 * Test doubles and input helpers for widget tests. FakeLink records sends and can refuse them on
 * demand, and ScriptedPrompts answers boxes from queued answers while collecting surprises.
 * MemoryStore keeps staged and committed maps, and Rig::click, Rig::clickOutput and turnWheel
 * drive widgets with synthetic mouse and wheel events.
 */
#include "fakes.h"

#include "platform/addresses.h"

#include <QTest>

bool FakeLink::send(const QByteArray &datagram)
{
    // These refusals come before the failNextSends check, so they leave its count untouched and
    // record nothing.
    if (failAllSends || !isUsableControllerAddress(m_host))
        return false;
    if (failNextSends > 0) {
        --failNextSends;
        return false;
    }
    // The host recorded is the one set at the time of the send.
    sent.append(Sent{m_host, datagram});
    return true;
}

Prompts::Answer ScriptedPrompts::message(Kind kind, const QString &text, const QString &title)
{
    boxes.append(Box{kind, text, title});
    if (whileOpen)
        whileOpen();
    // Information, Critical and Plain boxes are always answered Ok. They consume a queued answer
    // only if that answer is Ok at the front, so a script may list such boxes or leave them out.
    if (kind == Kind::Information || kind == Kind::Critical || kind == Kind::Plain) {
        if (!m_answers.isEmpty() && m_answers.first() == Answer::Ok)
            m_answers.removeFirst();
        return Answer::Ok;
    }
    // A question with nothing scripted is recorded as a problem and gets the refusing answer: No
    // for a yes/no question, Cancel otherwise.
    if (m_answers.isEmpty()) {
        m_problems.append(QStringLiteral("unexpected box: ") + text);
        return kind == Kind::YesNoQuestion ? Answer::No : Answer::Cancel;
    }
    return m_answers.takeFirst();
}

QString ScriptedPrompts::input(const QString &prompt, const QString &title, const QString &defaultText)
{
    inputs.append(Input{prompt, title, defaultText});
    if (m_inputs.isEmpty()) {
        m_problems.append(QStringLiteral("unexpected input box: ") + prompt);
        return {};
    }
    return m_inputs.takeFirst();
}

ScriptedPrompts::~ScriptedPrompts()
{
    // A destructor cannot return from the test function, but it can mark it failed.
    const QString found = problems();
    // A failure is reported only in strict mode, inside a running test that has not already
    // failed.
    if (m_strict && !found.isEmpty() && QTest::runningTest() && !QTest::currentTestFailed())
        QTest::qFail(qPrintable(QStringLiteral("prompts: ") + found), __FILE__, __LINE__);
}

QString ScriptedPrompts::problems() const
{
    QStringList all = m_problems;
    if (!m_answers.isEmpty())
        all.append(QStringLiteral("%1 scripted answers unused").arg(m_answers.size()));
    if (!m_inputs.isEmpty())
        all.append(QStringLiteral("%1 scripted inputs unused").arg(m_inputs.size()));
    return all.join(QStringLiteral("; "));
}

QString MemoryStore::GetSetting(const QString &application, const QString &section, const QString &key,
                                const QString &defaultValue)
{
    // Once anything is staged, reads see the staged map, so a caller reads back its own
    // uncommitted changes.
    const auto &source = m_dirty ? m_staged : committed;
    return source.value(application + '/' + section + '/' + key, defaultValue);
}

void MemoryStore::SaveSetting(const QString &application, const QString &section, const QString &key,
                              const QString &value)
{
    // The first change copies committed into staging, so keys the change leaves alone survive the
    // commit.
    if (!m_dirty)
        m_staged = committed;
    m_dirty = true;
    m_staged.insert(application + '/' + section + '/' + key, value);
}

void MemoryStore::DeleteSetting(const QString &application, const QString &section)
{
    if (!m_dirty)
        m_staged = committed;
    m_dirty = true;
    const QString prefix = application + '/' + section + '/';
    // erase() returns the next iterator, which keeps the loop valid while it removes entries.
    for (auto it = m_staged.begin(); it != m_staged.end();) {
        if (it.key().startsWith(prefix))
            it = m_staged.erase(it);
        else
            ++it;
    }
}

bool MemoryStore::Commit()
{
    ++commits;
    // A failed commit drops every staged change and leaves committed as it was; commits counts
    // this call as well.
    if (failCommit) {
        m_staged.clear();
        m_dirty = false;
        return false;
    }
    if (m_dirty)
        committed = m_staged;
    m_dirty = false;
    return true;
}

#include "rig.h"

#include <QApplication>
#include <QTest>
#include <QWheelEvent>

void Rig::click(const QString &button) const
{
    QTest::mouseClick(get<QAbstractButton>(button), Qt::LeftButton);
}

void Rig::clickOutput(int i) const
{
    QCheckBox *box = kiDig(i);
    // The click lands 6 px from the left edge at mid-height, instead of the widget centre that
    // QTest uses by default.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

void turnWheel(QWidget *widget, int notches)
{
    // To the control under the pointer; what it ignores goes on to its parents.
    const QPoint point(widget->width() - 4, widget->height() / 2);
    QWidget *target = widget->childAt(point) ? widget->childAt(point) : widget;
    const QPoint local = target->mapFrom(widget, point);
    // One notch is 120 units of angle delta. A positive notch count gives a negative vertical
    // delta.
    QWheelEvent event(local, target->mapToGlobal(local), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

