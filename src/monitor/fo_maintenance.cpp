// The commands of the menu "Speciális": address change, restart, type query.
#include "monitor/fo.h"

#include "maintenance/addressanswer.h"
#include "platform/commandstarter.h"
#include "platform/controllerlink.h"
#include "platform/prompts.h"
#include "protocol/commands.h"

#include <QStringList>

namespace {

// The lines of every multi-line prompt text are joined with this.
const QString Crlf = QStringLiteral("\r\n");
// Shown on every path that leaves the address as it was.
const QString Unchanged = QStringLiteral("Az IP cím változatlan maradt!");

// The controller's old address may linger in the neighbour cache. Without the
// right to flush it the command fails on its own, which is no error here.
qint64 flushAddressCache(CommandStarter &starter)
{
    // Returns the new process id, or 0 when the command could not be started; whether it then
    // succeeds is not awaited.
    return starter.startHidden(QStringLiteral("ip"),
                               {QStringLiteral("neigh"), QStringLiteral("flush"), QStringLiteral("all")});
}

} // namespace

// Asks three times before anything is sent: the warning must be answered Yes, a new address given,
// and that address confirmed with Ok; only then is the text checked and the change sent.
void Fo::IPmegad_Click()
{
    // Stops the timer first, so no automatic refresh runs while the prompts are open.
    SwitchToManualRefresh();

    const QString &name = m_state.currentName;
    const QString &ip = m_state.currentIp;
    const QString warning = QStringList{
        QStringLiteral("Figyelem!"),
        QStringLiteral("Az aktuális Vezérlő (") + name + QStringLiteral(") IP Címének (") + ip
            + QStringLiteral(") a megváltoztatása"),
        QStringLiteral("a vezérlő elérhetetlenségét okozhatja! Vegye figyelembe a "),
        QStringLiteral("lehetséges ütközéseket és az aktuáli IP maskot is!"),
        QStringLiteral("IP cím megváltozása esetén a vezérlő újra fog indulni (RESET)!"),
        QStringLiteral("Biztos, hogy meg akarja változtatni az aktuális vezérlő IP címét?"),
    }.join(Crlf);
    if (m_prompts.message(Prompts::Kind::YesNoQuestion, warning) != Prompts::Answer::Yes)
        return;

    const QString prompt = QStringLiteral("Az aktuális vezérlő (") + name + QStringLiteral(", IP:") + ip
        + QStringLiteral(") megváltoztatása. Az új IP cím?");
    // The current address is offered as the default answer.
    const QString answer = m_prompts.input(prompt, QStringLiteral("Vezérlő IP cím változtatás!"), ip);
    if (answer.isEmpty()) {
        m_prompts.message(Prompts::Kind::Information, Unchanged);
        return;
    }
    if (m_prompts.message(Prompts::Kind::OkCancelQuestion,
                          QStringLiteral("Az Ön által megadott IP cím: ") + answer + QStringLiteral(" ! Marad?"))
        != Prompts::Answer::Ok) {
        m_prompts.message(Prompts::Kind::Information, Unchanged);
        return;
    }

    // A text that is no address is never sent: the controller would take whatever bytes came out;
    // nor is an address that would leave the controller unreachable.
    const auto octets = SplitAddressAnswer(answer);
    // Both a text that does not split into octets and an address that IsAssignableAddress rejects
    // end here, with nothing sent.
    if (!octets || !IsAssignableAddress(*octets)) {
        m_prompts.message(Prompts::Kind::Critical,
                          QStringLiteral("Érvénytelen IP cím: ") + answer + QStringLiteral(" !") + Crlf + Unchanged);
        return;
    }

    // When the send fails, the user is told and the window goes to the disconnected view.
    if (!sendCommand(Protocol::AddressChange(*octets))) {
        m_prompts.message(Prompts::Kind::Critical, QStringLiteral("Hiba! A Vezérlő nem elérhető."));
        EnterOfflineState();
        return;
    }
    // The link is pointed at the old address before it is closed.
    m_link.setRemoteHost(ip);
    m_link.close();
    // Only when the flush could not be started is the user told that the old address keeps
    // reaching the controller until restart.
    if (flushAddressCache(m_starter) == 0)
        m_prompts.message(Prompts::Kind::Information, QStringLiteral("A rendszer újraindításáig a régi címen is "
                                                                     "elérhető lesz az átirányított vezérlő."));
    EnterOfflineState();
    m_prompts.message(Prompts::Kind::Information, QStringLiteral("Az IP cím átírva, kis türelmet!"));
}

void Fo::Res_Click()
{
    SwitchToManualRefresh();
    const QString question = QStringLiteral("Biztos, hogy újraindítja a(z) '") + m_state.currentName
        + QStringLiteral("' nevü vezérlőt?");
    if (m_prompts.message(Prompts::Kind::YesNoQuestion, question) != Prompts::Answer::Yes)
        return;
    // A failed send goes to the disconnected view without a message of its own.
    if (!sendCommand(Protocol::ControllerRestart())) {
        EnterOfflineState();
        return;
    }
    // Panels count from 1 here, so 6 is the last one, the connection state.
    setPanelText(6, QStringLiteral("Újraindítva!"));
    m_prompts.message(Prompts::Kind::Information, QStringLiteral("A Vezérlő újraindul, kérem várjon egy kicsit!"));
}

void Fo::Tip_Click()
{
    // The full data sheet is shown only for the known type code; any other code, such as the
    // unknown marker before a reply, is named in the warning.
    const QString text = m_state.typeCode == QLatin1String(Protocol::KnownTypeCode)
        ? QStringList{
              QStringLiteral("A Vezérlő adatai:"),
              QStringLiteral("Sorozat: ZOMar"),
              QStringLiteral("Firmware: V") + m_state.firmwareText,
              QStringLiteral("Típus: ") + m_state.typeCode,
              QStringLiteral("A/D felbontás: 10bit/ch"),
              QStringLiteral("Analóg bemenetek száma: 8"),
              QStringLiteral("Digitális bemenetek száma: 8"),
          }.join(Crlf)
        : QStringLiteral("Ismeretlen vezérlő típus (") + m_state.typeCode
            + QStringLiteral(")! Használjon frissebb Kliens programot.");
    m_prompts.message(Prompts::Kind::Information, text);
}

// The disconnected view that keeps firmware and type, so the next successful
// refresh shows the connected view again.
void Fo::EnterOfflineState()
{
    // With the flag cleared, the next datagram is not read as output states but is handled by the
    // last command.
    m_state.bitReplyPending = false;
    showDisconnectedControls(true);
}
