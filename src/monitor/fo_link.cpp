// What the endpoint reports: arriving replies, errors and closing, and the
// connected and disconnected views they lead to.
#include "monitor/fo.h"

#include "platform/controllerlink.h"
#include "platform/prompts.h"
#include "protocol/commands.h"

#include <QCheckBox>
#include <algorithm>

void Fo::ShowLinkUp()
{
    showConnectedView();
}

void Fo::ShowLinkDown()
{
    m_state.bitReplyPending = false;
    m_state.typeCode = FoState::UnknownTypeCode;
    m_state.firmwareText = FoState::UnknownFirmwareText;
    showDisconnectedControls(true);
}

void Fo::Ethernet_DataArrival(const QByteArray &datagram)
{
    // Only the length and the last command tell what a reply means.
    if (datagram.size() != Protocol::DatagramSize)
        return;

    if (m_state.versionReplyPending) {
        const Protocol::VersionReply version = Protocol::decodeVersionReply(datagram);
        m_state.firmwareText = version.firmwareText;
        m_state.typeCode = version.typeCode;
        m_state.versionReplyPending = false;
        if (m_state.typeCode == QLatin1String(Protocol::KnownTypeCode)) {
            ShowLinkUp();
            m_state.bitReplyPending = true;
            sendCommand(Protocol::OutputStateQuery()); // a failure here is ignored
        } else {
            ShowLinkDown();
        }
        return;
    }

    if (m_state.bitReplyPending) {
        m_state.bitReplyPending = false;
        const std::uint8_t states = Protocol::decodeOutputStates(datagram);
        for (int i = 7; i >= 0; --i)
            m_kiDig[i]->setChecked(states & (1u << i));
        return;
    }

    switch (Protocol::commandLetter(m_state.lastCommand)) {
    case 'E': {
        const auto high = Protocol::decodeHighBits(datagram);
        for (int i = 0; i < 8; ++i)
            m_state.analogReadings[i] = std::int16_t(high[i]);
        m_state.analogCycleComplete = false;
        FrissGomb_Click();
        break;
    }
    case 'A': {
        const auto low = Protocol::decodeLowBytes(datagram);
        // Low-byte replies without a high-bits reply between them keep adding; hold at the 16-bit top.
        for (int i = 0; i < 8; ++i)
            m_state.analogReadings[i] = std::int16_t(std::min(32767, m_state.analogReadings[i] + low[i]));
        m_state.analogCycleComplete = true;
        ShowAnalogValues();
        break;
    }
    default:
        break;
    }
}

void Fo::Ethernet_Error(int, const QString &)
{
    m_prompts.message(Prompts::Kind::Plain, QStringLiteral("Kommunikációs hiba!"));
}

void Fo::Ethernet_Close()
{
    m_prompts.beep();
}
