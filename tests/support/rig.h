#pragma once

#include "fakes.h"
#include "monitor/fo.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <memory>

// Turns the mouse wheel over a widget's right end (a drop-down list's arrow);
// positive notches scroll down.
void turnWheel(QWidget *widget, int notches);

// A main window over fakes: nothing leaves the process. Preload the store,
// then start() runs Form_Load as the real start-up does.
struct Rig {
    FakeLink link;
    ScriptedPrompts prompts;
    MemoryStore store;
    FakeStarter starter;
    std::unique_ptr<Fo> fo;

    void setStored(const QString &key, const QString &value) { store.committed.insert("Zomar/Start/" + key, value); }
    QString stored(const QString &key) const { return store.committed.value("Zomar/Start/" + key); }

    // A book of controllers named A, B, C... at 127.0.0.2, 127.0.0.3, ...
    void storeBook(int count, int storedPosition = 0)
    {
        setStored("VezSzam", QString::number(count));
        setStored("Aktual", QString::number(storedPosition));
        for (int n = 1; n <= count; ++n) {
            setStored(QStringLiteral("IP %1").arg(n), QStringLiteral("127.0.0.%1").arg(n + 1));
            setStored(QStringLiteral("IPNEV %1").arg(n), QString(QChar('A' + n - 1)));
        }
    }

    Fo &start()
    {
        fo = std::make_unique<Fo>(Platform{link, prompts, store, starter});
        return *fo;
    }

    // Start-up, then the controller answers as an "AD" with outputs `outputs`.
    Fo &startConnected(std::uint8_t outputs = 0)
    {
        start();
        link.arrive(QByteArray("ZOM105AD"));
        link.arrive(QByteArray("Z") + char(outputs) + QByteArray("xxxxxx"));
        return *fo;
    }

    // Shows the window as the active one, so that focus and keys behave as for a user.
    void showActive() const
    {
        fo->show();
        QApplication::setActiveWindow(fo.get());
        QVERIFY(QTest::qWaitForWindowActive(fo.get()));
    }

    template<typename T = QWidget>
    T *get(const QString &name) const
    {
        return fo->findChild<T *>(name);
    }
    QString panel(int n) const { return get<QLabel>(QStringLiteral("Status%1").arg(n))->text(); }
    QCheckBox *kiDig(int i) const { return get<QCheckBox>(QStringLiteral("KiDig%1").arg(i)); }
    QAction *action(const QString &name) const { return fo->findChild<QAction *>(name); }
    QMenu *menu(const QString &name) const { return fo->findChild<QMenu *>(name); }
    void click(const QString &button) const;
    // Clicks the box of output i where a user would: on its indicator.
    void clickOutput(int i) const;
};
