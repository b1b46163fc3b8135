// The refresh cycle: one query per refresh, manual or on the timer.
#include "monitor/fo.h"

#include "monitor/channelframe.h"
#include "platform/controllerlink.h"
#include "platform/prompts.h"
#include "protocol/commands.h"
#include "protocol/numbers.h"

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QTimer>

void Fo::FrissGomb_Click()
{
    m_link.setRemoteHost(m_state.currentIp);
    m_state.outputMask = 0;
    for (int i = 0; i < 8; ++i) {
        if (m_kiDig[i]->checkState() != Qt::Unchecked)
            m_state.outputMask |= std::uint8_t(1u << i);
    }
    const QByteArray command = m_state.analogCycleComplete ? Protocol::HighBitsQuery(m_state.outputMask)
                                                           : Protocol::LowByteQuery(m_state.outputMask);
    if (!sendCommand(command)) {
        showReducedFailureView();
        return;
    }
    if (m_state.typeCode != FoState::UnknownTypeCode)
        showConnectedView();
}

// The refresh's own failure view keeps the ticks, the texts and the flags,
// so the next successful refresh shows the connected view again at once.
void Fo::showReducedFailureView()
{
    showDisconnectedControls(false);
}

void Fo::Timer_Timer()
{
    FrissGomb_Click();
}

void Fo::Kezi_Click()
{
    if (!m_kezi->isChecked())
        return;
    setTimerInterval(0);
    setPanelText(3, QStringLiteral("Aut.Friss: Ki"));
    setRefreshButtonsEnabled(true);
}

void Fo::Ora_Click()
{
    if (!m_ora->isChecked())
        return;
    setTimerInterval(m_state.refreshPeriodMs);
    setPanelText(3, QStringLiteral("Aut.Friss: ") + SignedNumberText(m_state.refreshPeriodMs / 1000.0)
                     + QStringLiteral(" s"));
    setRefreshButtonsEnabled(false);
}

void Fo::SwitchToManualRefresh()
{
    // Checking Kezi clears Ora; the manual-mode handling applies whether or not Kezi was selected.
    m_kezi->setChecked(true);
    Kezi_Click();
}

void Fo::Frissido_Click()
{
    SwitchToManualRefresh();
    QString answer = m_prompts.input(QStringLiteral("A frissítés gyakorisága s-ben (0-60)"), Prompts::AppTitle,
                                     QStringLiteral("1"));
    if (answer.isEmpty())
        return;
    const double seconds = LeadingNumber(answer);
    if (seconds < 0 || seconds > 60)
        answer = QStringLiteral("1");
    m_state.refreshPeriodMs = std::uint16_t(RoundToRange(LeadingNumber(answer) * 1000, 0, 60000));
}
