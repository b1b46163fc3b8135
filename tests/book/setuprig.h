#pragma once

#include "book/setupdialog.h"
#include "rig.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

// A main window over a stored book (entry n named names[n - 1], at
// 127.1.5.n unless addresses says otherwise, plus the stored keys in more)
// and its setup dialog.
struct SetupRig : Rig {
    std::unique_ptr<SetupDialog> setup;

    explicit SetupRig(const QStringList &names, const QStringList &addresses = {},
                      const QMap<QString, QString> &more = {})
    {
        for (auto it = more.begin(); it != more.end(); ++it)
            setStored(it.key(), it.value());
        setStored("VezSzam", QString::number(names.size()));
        for (qsizetype i = 0; i < names.size(); ++i) {
            setStored(QStringLiteral("IPNEV %1").arg(i + 1), names[i]);
            setStored(QStringLiteral("IP %1").arg(i + 1),
                      i < addresses.size() ? addresses[i] : QStringLiteral("127.1.5.%1").arg(i + 1));
        }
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
