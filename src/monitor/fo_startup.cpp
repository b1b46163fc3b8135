// Start-up and shut-down of the main window, and so of the client.
#include "monitor/fo.h"

#include "monitor/channelframe.h"
#include "monitor/controllercombo.h"
#include "platform/controllerlink.h"
#include "platform/prompts.h"
#include "platform/settingsstore.h"
#include "protocol/numbers.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QRadioButton>
#include <cstdio>

void Fo::Form_Load()
{
    setWindowTitle(QStringLiteral("ZOMar V ") + VersionNumbersText());

    m_state.bitReplyPending = false;
    m_state.versionReplyPending = false;
    m_state.analogCycleComplete = true;
    // Unknown until a controller answers, so that no refresh shows a link nobody confirmed.
    m_state.firmwareText = FoState::UnknownFirmwareText;
    m_state.typeCode = FoState::UnknownTypeCode;

    LoadedSettings loaded = LoadSettings(m_store);
    m_state.refreshPeriodMs = loaded.refreshPeriodMs;
    m_state.currentIp = loaded.currentIp;
    m_state.book = std::move(loaded.book);

    setPanelText(1, QStringLiteral("IP:") + m_state.currentIp);
    setPanelText(2, QStringLiteral("Vezérlők:") + SignedNumberText(m_state.book.count));

    refillControllerList();
    for (int n = 1; n <= m_state.book.count; ++n) {
        const ControllerEntry &entry = m_state.book.entry(n);
        if (entry.ipAddress != m_state.currentIp)
            continue;
        m_ciml->setEditText(entry.displayName);
        for (int c = 0; c < 8; ++c)
            showChannelCaptions(c, entry.channels[c]);
    }

    SwitchToManualRefresh();
    setTimerInterval(0);

    // Only a hand-edited store holds a position outside the list: take the first entry then.
    int position = loaded.storedPosition;
    if (position < 0 || position >= m_state.book.count)
        position = 0;
    selectControllerPosition(position);
}

void Fo::refillControllerList()
{
    m_ciml->clear();
    QStringList names;
    names.reserve(m_state.book.count);
    for (int n = 1; n <= m_state.book.count; ++n)
        names.append(m_state.book.entry(n).displayName);
    m_ciml->addItems(names);
    // Adding the first item selects it by itself; the list ends with nothing selected.
    m_ciml->setCurrentIndex(-1);
    m_ciml->setEditText(QString());
}

void Fo::selectControllerPosition(int position)
{
    if (position < 0 || position >= m_ciml->count())
        return; // an empty book: nothing to select, nothing to send
    m_ciml->setCurrentIndex(position);
    Ciml_Click();
}

void Fo::Form_Unload()
{
    if (m_unloaded)
        return;
    m_unloaded = true;
    if (!SaveSettings(m_store, m_state.book, m_state.currentIp, m_state.refreshPeriodMs, m_ciml->currentIndex())) {
        // Every change of this run would be lost without a word: the user is told where and why.
        m_saveFailed = true;
        const SettingsStore::Failure failure = m_store.LastFailure();
        if (m_unattended)
            std::fprintf(stderr, "zomar: the settings were not saved to %s: %s\n", qPrintable(failure.file),
                         qPrintable(failure.reason));
        else
            m_prompts.message(Prompts::Kind::Critical, QStringLiteral("A beállítások mentése nem sikerült.\r\n")
                                                           + failure.file + QStringLiteral("\r\n") + failure.reason);
    }
    m_link.setRemoteHost(m_state.currentIp);
    m_link.close();
}

void Fo::closeUnattended()
{
    m_unattended = true;
    close();
    Form_Unload(); // also when the window was never shown
}

void Fo::closeEvent(QCloseEvent *event)
{
    Form_Unload();
    event->accept();
}

void Fo::Ki_Click()
{
    close();
}
