#pragma once

#include "book/setupdialog.h"
#include "fakes.h"
#include "monitor/fo.h"
#include "protocol/numbers.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>

// A main window over a stored book (entry n named names[n - 1], at
// 192.168.5.n unless addresses says otherwise) and its setup dialog, shown.
struct SetupRig {
    FakeLink link;
    ScriptedPrompts prompts;
    MemoryStore store;
    FakeStarter starter;
    std::unique_ptr<Fo> fo;
    std::unique_ptr<SetupDialog> setup;

    explicit SetupRig(const QStringList &names, const QStringList &addresses = {})
    {
        store.committed.insert(QStringLiteral("Zomar/Start/VezSzam"), SignedNumberText(names.size()));
        for (qsizetype i = 0; i < names.size(); ++i) {
            const QString n = SignedNumberText(double(i + 1));
            store.committed.insert(QStringLiteral("Zomar/Start/IPNEV") + n, names[i]);
            store.committed.insert(QStringLiteral("Zomar/Start/IP") + n,
                                   i < addresses.size() ? addresses[i] : QStringLiteral("192.168.5.%1").arg(i + 1));
        }
        fo = std::make_unique<Fo>(Platform{link, prompts, store, starter});
    }

    void open()
    {
        setup = std::make_unique<SetupDialog>(*fo, prompts);
        setup->show();
        QApplication::setActiveWindow(setup.get());
        QVERIFY(QTest::qWaitForWindowActive(setup.get()));
    }

    template<class T = QLineEdit>
    T *get(const QString &name) const
    {
        return setup->findChild<T *>(name);
    }
    QComboBox *svezl() const { return get<QComboBox>(QStringLiteral("Svezl")); }
    QLineEdit *sip(int i) const { return get(QStringLiteral("SIP%1").arg(i)); }

    // A choice in Svezl's list, as the user makes it.
    void choose(int position) const
    {
        svezl()->setCurrentIndex(position);
        Q_EMIT svezl()->activated(position);
    }
    void press(const char *button) const
    {
        QTest::mouseClick(get<QPushButton>(QString::fromLatin1(button)), Qt::LeftButton);
    }
};
