// The menu bar and the handlers of its top menus.
#include "monitor/fo.h"

#include <QMenu>
#include <QMenuBar>
#include <QShortcut>

void Fo::buildMenus()
{
    // Adds an action to a menu under the given object name and runs the handler on each trigger;
    // the action is returned to the caller.
    const auto item = [this](QMenu *menu, const char *name, const QString &caption, void (Fo::*handler)()) {
        QAction *action = menu->addAction(caption);
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, handler);
        return action;
    };

    m_file = menuBar()->addMenu(QStringLiteral("Fájl"));
    m_file->setObjectName(QStringLiteral("File"));
    item(m_file, "nev", QStringLiteral("Névjegy"), &Fo::nev_Click);
    item(m_file, "Ki", QStringLiteral("Kilépés"), &Fo::Ki_Click);

    m_be = menuBar()->addMenu(QStringLiteral("Beállítás"));
    m_be->setObjectName(QStringLiteral("Be"));
    item(m_be, "Beall", QStringLiteral("Vezérlők"), &Fo::Beall_Click);
    item(m_be, "Frissido", QStringLiteral("Frissítés"), &Fo::Frissido_Click);
    // Opening the menu stops automatic refresh before any of its items can be chosen.
    connect(m_be, &QMenu::aboutToShow, this, &Fo::Be_Click);

    m_spec = menuBar()->addMenu(QStringLiteral("Speciális"));
    m_spec->setObjectName(QStringLiteral("Spec"));
    item(m_spec, "Tip", QStringLiteral("Típus Lekérdezés"), &Fo::Tip_Click);
    m_spec->addSeparator()->setObjectName(QStringLiteral("val2"));
    item(m_spec, "IPmegad", QStringLiteral("IP Cím Megadás"), &Fo::IPmegad_Click);
    item(m_spec, "Res", QStringLiteral("Reszet"), &Fo::Res_Click);
    connect(m_spec, &QMenu::aboutToShow, this, &Fo::Spec_Click);

    // Keys open the menus the way a click does, so their aboutToShow handlers run; the
    // captions carry no '&', which would change their text.
    const std::pair<QKeySequence, QMenu *> keys[] = {
        {Qt::Key_F10, m_file}, {Qt::ALT | Qt::Key_F, m_file}, {Qt::ALT | Qt::Key_B, m_be}, {Qt::ALT | Qt::Key_S, m_spec}};
    // Each shortcut belongs to the window, so it works from whichever of its controls has the
    // focus.
    for (const auto &[key, menu] : keys) {
        connect(new QShortcut(key, this), &QShortcut::activated, this, [this, menu] {
            // A menu whose action is disabled does not open from its key either; making the action
            // active opens the menu as a click would.
            if (menu->menuAction()->isEnabled())
                menuBar()->setActiveAction(menu->menuAction());
        });
    }
}

// Runs as the Beállítás menu opens; Spec_Click does the same for Speciális.
void Fo::Be_Click()
{
    SwitchToManualRefresh();
}

void Fo::Spec_Click()
{
    SwitchToManualRefresh();
}
