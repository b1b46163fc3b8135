#pragma once

#include "book/setupdialog.h"
#include "rig.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

// A main window over a stored book (entry n named names[n - 1], at
// 127.1.5.n unless addresses says otherwise, then the stored keys in more) and
// its setup dialog. Every channel field holds a value of its own (channelValue),
// so that no two columns, channels or entries can be mistaken for each other.
struct SetupRig : Rig {
    std::unique_ptr<SetupDialog> setup;

    // "NEV 2 4" holds "NEV 2.3": the key, entry n, channel index c.
    static QString channelValue(const char *key, int n, int c)
    {
        return QStringLiteral("%1 %2.%3").arg(QLatin1String(key)).arg(n).arg(c);
    }

    explicit SetupRig(const QStringList &names, const QStringList &addresses = {},
                      const QMap<QString, QString> &more = {})
    {
        setStored("VezSzam", QString::number(names.size()));
        for (qsizetype i = 0; i < names.size(); ++i) {
            const int n = int(i) + 1;
            setStored(QStringLiteral("IPNEV %1").arg(n), names[i]);
            setStored(QStringLiteral("IP %1").arg(n),
                      i < addresses.size() ? addresses[i] : QStringLiteral("127.1.5.%1").arg(n));
            for (int c = 0; c < 8; ++c) {
                for (const char *key : {"NEV", "SZOR", "MERT", "DNEV"})
                    setStored(QStringLiteral("%1 %2 %3").arg(QLatin1String(key)).arg(n).arg(c + 1),
                              channelValue(key, n, c));
            }
        }
        for (auto it = more.begin(); it != more.end(); ++it)
            setStored(it.key(), it.value());
        start();
    }

    // Shows the dialog as the active window, as a user meets it.
    void open()
    {
        setup = fo->createSetupDialog();
        setup->show();
        QApplication::setActiveWindow(setup.get());
        QVERIFY(QTest::qWaitForWindowActive(setup.get()));
    }

    template<class T = QLineEdit>
    T *field(const QString &name) const
    {
        return setup->findChild<T *>(name);
    }
    QComboBox *svezl() const { return field<QComboBox>(QStringLiteral("Svezl")); }
    QLineEdit *sip(int i) const { return field(QStringLiteral("SIP%1").arg(i)); }

    // A choice in Svezl's list, as the user makes it.
    void choose(int position) const
    {
        svezl()->setCurrentIndex(position);
        Q_EMIT svezl()->activated(position);
    }
    void press(const char *button) const
    {
        QTest::mouseClick(field<QPushButton>(QString::fromLatin1(button)), Qt::LeftButton);
    }
};
