#pragma once

#include "book/controllerbook.h"
#include "fakes.h"
#include "monitor/fo.h"
#include "platform/qsettingsstore.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

// The real window (real widgets, real settings file, offscreen) over a real link of type Link.
// Only the prompts are scripted and the address-cache flush is not run.
template<typename Link>
struct RealWindow {
    QTemporaryDir config;
    std::unique_ptr<Link> link;
    ScriptedPrompts prompts;
    std::unique_ptr<QSettingsStore> store;
    FakeStarter starter;
    std::unique_ptr<Fo> fo;

    // Saves the book with current as the current controller, then opens the window over makeLink()'s link.
    template<typename MakeLink>
    bool open(const ControllerBook &book, const QString &current, MakeLink makeLink)
    {
        QSettingsStore writer(config.path());
        if (!SaveSettings(writer, book, current, 0, 0))
            return false;
        link = makeLink();
        store = std::make_unique<QSettingsStore>(config.path());
        fo = std::make_unique<Fo>(Platform{*link, prompts, *store, starter});
        return true;
    }

    template<typename T = QWidget>
    T *get(const QString &name) const { return fo->template findChild<T *>(name); }
    QString panel(int n) const { return get<QLabel>(QStringLiteral("Status%1").arg(n))->text(); }
    QString value(int c) const { return get<QLabel>(QStringLiteral("ANErtek%1").arg(c))->text(); }
    QCheckBox *kiDig(int i) const { return get<QCheckBox>(QStringLiteral("KiDig%1").arg(i)); }
    void click(const QString &name) const { QTest::mouseClick(get(name), Qt::LeftButton); }
    void clickOutput(int i) const { QTest::mouseClick(kiDig(i), Qt::LeftButton, {}, QPoint(6, 8)); }
    void trigger(const QString &action) const { fo->template findChild<QAction *>(action)->trigger(); }
};
