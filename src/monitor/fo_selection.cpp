// Choosing the current controller in Ciml, and opening the setup dialog.
#include "book/setupdialog.h"
#include "monitor/accessibility.h"
#include "monitor/channelframe.h"
#include "monitor/controllercombo.h"
#include "monitor/fo.h"
#include "monitor/scaling.h"
#include "protocol/commands.h"
#include "protocol/numbers.h"

#include <QCheckBox>
#include <QLabel>

void Fo::Ciml_Click()
{
    if (m_ciml->currentText().isEmpty())
        return;
    // The combo counts from 0 and the book from 1: index 0 is entry 1, and no selection (-1) gives
    // 0, which the next test rejects.
    const int n = m_ciml->currentIndex() + 1;
    if (n < 1 || n > m_state.book.count)
        return;
    setRefreshButtonsEnabled(true);
    const ControllerEntry &entry = m_state.book.entry(n);
    for (int c = 0; c < 8; ++c) {
        showChannelCaptions(c, entry.channels[c]);
        m_frames[c]->setValueBackground(NormalBackground);
    }
    setPanelText(1, QStringLiteral("IP:") + entry.ipAddress);
    m_state.currentIp = entry.ipAddress;
    m_state.currentName = entry.displayName;
    for (int c = 0; c < 8; ++c)
        m_frames[c]->Bar->setMaximum(barMaximumFor(LeadingNumber(entry.channels[c].multiplier)));
    m_state.firmwareText = FoState::UnknownFirmwareText;
    m_state.typeCode = FoState::UnknownTypeCode;

    // Set before sending, so the reply is read as the version reply when it arrives.
    m_state.versionReplyPending = true;
    // An unusable address: the same view, but no reply is awaited.
    if (!sendCommand(Protocol::VersionQuery()))
        m_state.versionReplyPending = false;
    // The connected view comes only when the version reply names the known type.
    showDisconnectedControls(true);
}

void Fo::showChannelCaptions(int c, const ChannelConfig &channel)
{
    m_frames[c]->ANNev->setText(channel.inputName);
    m_frames[c]->ANMert->setText(channel.unit);
    m_kiDig[c]->setText(channel.outputName);
    m_frames[c]->Bar->setAccessibleName(channel.inputName);
    m_kiDig[c]->setAccessibleName(outputAccessibleName(c, channel.outputName));
}

void Fo::Ciml_DropDown()
{
    SwitchToManualRefresh();
    for (int c = 0; c < 8; ++c) {
        // Opening the list clears every bar value and colour left from the previous controller.
        m_frames[c]->Bar->setValue(0);
        m_frames[c]->setValueBackground(NormalBackground);
    }
}

std::unique_ptr<SetupDialog> Fo::createSetupDialog()
{
    // After the dialog changes the book, the list is refilled with nothing selected, so the
    // refresh buttons stay off until a controller is chosen again.
    return std::make_unique<SetupDialog>(m_state.book, m_prompts, [this] {
        refillControllerList();
        setPanelText(2, QStringLiteral("Vezérlők: ") + SignedNumberText(m_state.book.count));
        setRefreshButtonsEnabled(false);
    }, this);
}

void Fo::Beall_Click()
{
    createSetupDialog()->exec();
}
