/*
 * Carries out one parsed invocation. run resolves the target, either the typed host or an entry of
 * the client's book, then opens a link. The link is a UDP hub bound to the local port, or the
 * gateway's relay when one is named or when the port is taken and the relay socket exists. run
 * then hands over to exactly one command method. Every step returns an exit status, where 0 lets
 * the next step go on: results go to stdout through print, as text or one JSON line, and failures
 * go to stderr through fail. interrupt may arrive before or after the link exists, and sets a flag
 * that openLink and openRelay also honour.
 */
#include "clisession.h"

#include "book/controllerbook.h"
#include "maintenance/addressanswer.h"
#include "platform/addresses.h"
#include "platform/ports.h"
#include "platform/qsettingsstore.h"
#include "platform/route.h"
#include "protocol/commands.h"
#include "protocol/relayframes.h"
#include "readingsteps.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTime>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace Cli {

Session::Session(Invocation invocation) : m_run(std::move(invocation)) {}

Session::~Session() = default;

// Flushing at once makes each result visible before a later step waits on the network or fails.
void Session::print(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// The status comes back unchanged, so callers write `return fail(...)`. confirmed ignores it and
// returns false instead.
int Session::fail(int status, const QString &message)
{
    std::fprintf(stderr, "zomar-cli: %s\n", qUtf8Printable(printable(message)));
    return status;
}

QString Session::peer() const
{
    // Through the relay no port is shown, since the gateway picks it.
    return m_relay ? m_host + QStringLiteral(" through the gateway's relay")
                   : m_host + ':' + QString::number(m_run.port);
}

// If no link exists yet, openLink or openRelay sees m_interrupted and stops the new link.
void Session::interrupt()
{
    m_interrupted = true;
    if (m_link)
        m_link->stop();
}

int Session::run()
{
    if (const int status = resolveTarget())
        return status;
    if (const int status = openLink())
        return status;
    switch (m_run.command) {
    case Command::Identify: return identify();
    case Command::Read: return read();
    case Command::Watch: return watch();
    case Command::Outputs: return outputs();
    case Command::Restart: return restart();
    case Command::SetAddress: return setAddress();
    }
    // Reached only for a Command value that none of the cases covers.
    return UsageError;
}

int Session::resolveTarget()
{
    m_host = m_run.host;
    if (!m_run.controllerName.isEmpty()) {
        // Read only: the store is never committed, so the book stays as the client left it.
        QSettingsStore store(m_run.configDir);
        store.setNoticeSink([](const QString &) {}); // the defaults are never used here: the error says why
        const QString file = store.fileName(SettingsKeys::Application);
        if (!QFileInfo::exists(file))
            return fail(UnusableHost, QStringLiteral("no settings file at %1").arg(file));
        if (const QString problem = store.readProblem(SettingsKeys::Application); !problem.isEmpty())
            return fail(UnusableHost, QStringLiteral("cannot read %1 (%2)").arg(file, problem));
        const LoadedSettings settings = LoadSettings(store);
        // find gives a 1-based index, with 0 meaning no entry; entries run from 1 to count.
        const int n = settings.book.find(m_run.controllerName);
        if (n == 0) {
            QStringList names;
            // The error lists every display name in the book, so a mistyped name shows the
            // choices.
            for (int i = 1; i <= settings.book.count; ++i)
                names << settings.book.entry(i).displayName;
            return fail(UnusableHost, QStringLiteral("no controller named '%1' in %2 (there are: %3)")
                                          .arg(m_run.controllerName, file, names.join(", ")));
        }
        // Only a book entry replaces the typed host and the default channel names.
        m_host = settings.book.entry(n).ipAddress;
        m_channels = settings.book.entry(n).channels;
    }
    m_label = m_run.controllerName.isEmpty() ? m_host : m_host + " (" + m_run.controllerName + ')';
    // A book address never went through hostProblem, and a typed host that hostProblem let through
    // as no address is rejected here with status 3.
    if (!isUsableControllerAddress(m_host))
        return fail(UnusableHost, QStringLiteral("'%1' is no dotted IPv4 address%2").arg(m_host,
                        m_run.controllerName.isEmpty() ? QString() : " (controller " + m_run.controllerName + ')'));
    return Success;
}

namespace {

// Writes to stderr, so stdout stays limited to results, JSON included. Relay events carry port 0.
void traceEvent(const Exchange::TraceEvent &event)
{
    // Through the relay the gateway picks the port: the controller alone is named.
    const QString peer = event.port ? event.address.toString() + ':' + QString::number(event.port)
                                    : event.address.toString() + QStringLiteral(" (relay)");
    const QDateTime now = QDateTime::currentDateTime();
    QString line;
    switch (event.kind) {
    case Exchange::TraceEvent::Sent: line = traceLine(now, QStringLiteral("out"), peer, event.bytes); break;
    case Exchange::TraceEvent::Received: line = traceLine(now, QStringLiteral("in "), peer, event.bytes); break;
    case Exchange::TraceEvent::Ignored:
        // An Ignored datagram is shown like a received one, with its note appended in parentheses.
        line = traceLine(now, QStringLiteral("in "), peer, event.bytes, event.note);
        break;
    case Exchange::TraceEvent::NoAnswer:
        line = QStringLiteral("%1 no answer within %2 ms\n")
                   .arg(now.toString(QStringLiteral("HH:mm:ss.zzz")))
                   .arg(event.timeoutMs);
        break;
    }
    std::fputs(qUtf8Printable(line), stderr);
}

} // namespace

int Session::openLink()
{
    // An empty result means plain UDP. A non-empty result may come from --via or from ZOMAR_VIA.
    const QString relay = namedRelay(m_run.via);
    if (!relay.isEmpty()) {
        // ZOMAR_VIA is read here; --via with a port is refused with the arguments already.
        if (m_run.portsGiven)
            return fail(UsageError, QStringLiteral("--port and --local-port do not apply through the gateway's relay "
                                                   "(%1 names %2); unset %1 to send over UDP")
                                        .arg(QLatin1String(Relay::ViaVariable), relay));
        return openRelay(relay);
    }
    m_hub = std::make_unique<Exchange::Hub>(m_run.localPort, 1);
    if (m_run.verbose)
        m_hub->setTrace(traceEvent);
    if (m_hub->bind()) {
        m_link = std::make_unique<Exchange::BlockingClient>(*m_hub, QHostAddress(m_host), m_run.port, m_run.timeoutMs,
                                                            m_run.retries);
        // This covers an interrupt that arrived while there was no link to stop.
        if (m_interrupted)
            m_link->stop();
        return Success;
    }
    const QAbstractSocket::SocketError kind = m_hub->bindErrorKind();
    QString message = QStringLiteral("cannot bind UDP port %1 (%2)").arg(m_run.localPort).arg(m_hub->bindError());
    // Where the gateway owns the port, its relay stands in.
    const QString standIn = QString::fromLatin1(Relay::DefaultSocketPath);
    // The relay takes over only when the port is in use or access is refused, and only if the
    // default relay socket exists. The message goes to stderr as a notice, not as a failure.
    if ((kind == QAbstractSocket::AddressInUseError || kind == QAbstractSocket::SocketAccessError)
        && QFileInfo::exists(standIn)) {
        std::fprintf(stderr, "zomar-cli: %s; going through the gateway's relay at %s\n", qUtf8Printable(message),
                     qUtf8Printable(standIn));
        m_hub.reset();
        return openRelay(standIn);
    }
    if (kind == QAbstractSocket::AddressInUseError)
        message += QStringLiteral(": another program holds it (the window, or a gateway without its relay?)");
    else if (m_run.localPort < 1024)
        message += ". " + PortPrivilegeHint(quint16(std::min<int>(80, m_run.localPort)));
    return fail(PortUnavailable, message);
}

int Session::openRelay(const QString &path)
{
    // The BlockingClient is built on the relay as well, so ask and sendOnly work unchanged. A
    // non-null m_relay sends peer and readingPair down their relay paths.
    m_relay = std::make_unique<Exchange::RelayTransport>(path);
    if (m_run.verbose)
        m_relay->setTrace(traceEvent);
    if (!m_relay->open())
        return fail(PortUnavailable, m_relay->error());
    m_link = std::make_unique<Exchange::BlockingClient>(*m_relay, QHostAddress(m_host), m_run.port, m_run.timeoutMs,
                                                        m_run.retries);
    if (m_interrupted)
        m_link->stop();
    return Success;
}

bool Session::confirmed(const QString &question)
{
    // --yes skips the question.
    if (m_run.yes)
        return true;
    // Without a terminal on stdin the program refuses rather than block or take piped text as the
    // answer.
    if (!::isatty(STDIN_FILENO)) {
        fail(NotConfirmed, QStringLiteral("nothing sent: no terminal to confirm on; add --yes"));
        return false;
    }
    std::fprintf(stderr, "%s [y/N] ", qUtf8Printable(question));
    std::fflush(stderr);
    char line[64] = {};
    // Only "y" or "yes", in any case and with blanks trimmed, confirms; end of input or any other
    // text means no. A line longer than the buffer is read only in part.
    const QString answer = std::fgets(line, sizeof line, stdin) ? QString::fromLocal8Bit(line).trimmed().toLower()
                                                                : QString();
    if (answer == QLatin1String("y") || answer == QLatin1String("yes"))
        return true;
    fail(NotConfirmed, QStringLiteral("nothing sent"));
    return false;
}

// The outcome becomes an exit status, and reply is set only for Answered. Unsure counts as no
// answer. Example message, with retries 2 and timeout 500: "within 3 × 500 ms". Stopped yields
// Interrupted (130).
int Session::ask(const QByteArray &command, QByteArray &reply, const QString &what)
{
    const Exchange::Result answer = m_link->exchange(command);
    switch (answer.outcome) {
    case Exchange::Outcome::Answered:
        reply = answer.reply;
        return Success;
    case Exchange::Outcome::NoAnswer:
    case Exchange::Outcome::Unsure:
        return fail(NoAnswer, QStringLiteral("no answer from %1 to the %2 within %3 × %4 ms")
                                  .arg(peer(), what).arg(m_run.retries + 1).arg(m_run.timeoutMs));
    case Exchange::Outcome::SendFailed:
        return fail(SendFailed, QStringLiteral("cannot send the %1 to %2: %3").arg(what, peer(), answer.error));
    case Exchange::Outcome::NotATarget:
    case Exchange::Outcome::Refused:
        return refused(answer, what);
    case Exchange::Outcome::Stopped:
        break;
    }
    return Interrupted;
}

// NotATarget gives status 3 (UnusableHost), and any other refusal gives 1 (SendFailed).
int Session::refused(const Exchange::Result &result, const QString &what)
{
    // A controller the relay does not serve is as unusable here as an address that is none.
    return fail(result.outcome == Exchange::Outcome::NotATarget ? UnusableHost : SendFailed,
                QStringLiteral("the %1 to %2 was not sent: %3").arg(what, m_label, result.error));
}

// No reply is awaited. Only SendFailed, NotATarget, Refused and Stopped count as failures here;
// every other outcome returns Success.
int Session::sendOnly(const QByteArray &command, const QString &what)
{
    const Exchange::Result sent = m_link->sendOnly(command);
    if (sent.outcome == Exchange::Outcome::SendFailed)
        return fail(SendFailed, QStringLiteral("cannot send the %1 to %2: %3").arg(what, peer(), sent.error));
    if (sent.outcome == Exchange::Outcome::NotATarget || sent.outcome == Exchange::Outcome::Refused)
        return refused(sent, what);
    return sent.outcome == Exchange::Outcome::Stopped ? Interrupted : Success;
}

// Both analog queries carry the mask, high bits first, so a failed high query means the low one is
// never sent. The two decoded parts are added per channel.
int Session::pairWithMask(std::uint8_t mask, Readings &readings)
{
    QByteArray high, low;
    if (const int status = ask(Protocol::HighBitsQuery(mask), high, QStringLiteral("high-bits query")))
        return status;
    if (const int status = ask(Protocol::LowByteQuery(mask), low, QStringLiteral("low-byte query")))
        return status;
    const auto highParts = Protocol::decodeHighBits(high);
    const auto lowParts = Protocol::decodeLowBytes(low);
    for (int i = 0; i < 8; ++i)
        readings[i] = highParts[i] + lowParts[i];
    return Success;
}

// The whole reading is one request to the relay, with a single time budget. Example: timeout 500
// and retries 2 give 4 × 500 × 3 = 6000 ms, capped at MaxBudgetMs. qint64 is needed because 4 ×
// 600000 × 1001 exceeds int.
int Session::relayReading(std::uint8_t &outputs, Readings &readings)
{
    // Up to four queries (version, outputs, both analog queries), each as --timeout and --retries allow.
    const int budgetMs = int(std::min<qint64>(Relay::MaxBudgetMs, 4LL * m_run.timeoutMs * (m_run.retries + 1)));
    std::optional<Relay::Answer> answer;
    QEventLoop loop;
    QObject context; // dies with this call: an answer after a stop finds nobody
    m_relay->read(QHostAddress(m_host), budgetMs, &context, [&](const Relay::Answer &given) {
        answer = given;
        loop.quit();
    });
    // A stop ends the wait with answer still empty, which becomes Interrupted.
    QObject::connect(m_link.get(), &Exchange::BlockingClient::stopRequested, &loop, &QEventLoop::quit);
    const auto trace = [this](const QString &line) {
        if (m_run.verbose)
            std::fprintf(stderr, "%s %s\n", qUtf8Printable(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"))),
                         qUtf8Printable(line));
    };
    trace(QStringLiteral("reading of %1 asked of the gateway (%2 ms)").arg(peer()).arg(budgetMs));
    // A link already stopped skips the wait altogether.
    if (!m_link->stopped())
        loop.exec();
    if (!answer)
        return Interrupted;
    trace(QStringLiteral("reading of %1: status %2 after %3 ms").arg(m_host).arg(int(answer->status))
              .arg(answer->durationMs));
    // A version other than Relay::Version overrides the status, so none of the other fields are
    // used.
    switch (answer->version == Relay::Version ? answer->status : Relay::Status::WrongVersion) {
    case Relay::Status::Answered:
        outputs = answer->outputs;
        readings = answer->inputs;
        return Success;
    case Relay::Status::NoAnswer:
        return fail(NoAnswer, QStringLiteral("no complete reading of %1 within %2 ms").arg(peer()).arg(budgetMs));
    case Relay::Status::Malformed:
        return fail(NoAnswer, QStringLiteral("%1 answered with replies of the wrong size").arg(peer()));
    case Relay::Status::OutOfStep:
        return fail(NoAnswer, QStringLiteral("the replies of %1 came out of step; no reading was taken and no output "
                                             "was set from one").arg(peer()));
    case Relay::Status::WrongType:
        return fail(UnknownType, QStringLiteral("%1 is of an unknown controller type").arg(m_label));
    case Relay::Status::NotATarget:
        return fail(UnusableHost, QStringLiteral("no reading of %1: %2")
                                      .arg(m_label, Exchange::refusalText(answer->status, QHostAddress(m_host))));
    case Relay::Status::SendFailed:
        return fail(SendFailed, QStringLiteral("no reading of %1: %2").arg(m_label, m_relay->error().isEmpty()
                                                                              ? QStringLiteral("the gateway could not send")
                                                                              : m_relay->error()));
    case Relay::Status::WrongVersion:
        return fail(SendFailed, QStringLiteral("no reading of %1: the gateway's relay speaks version %2, this program "
                                               "version %3").arg(m_label).arg(answer->version).arg(Relay::Version));
    // Statuses not named above get the relay's refusal text, with status 1.
    default:
        break;
    }
    return fail(SendFailed, QStringLiteral("no reading of %1: %2")
                                .arg(m_label, Exchange::refusalText(answer->status, QHostAddress(m_host))));
}

// Over UDP, ReadingSteps chooses each query; next and take alternate until end leaves Running.
// Exchanges beyond three are added to m_rereads, so 5 exchanges add 2.
int Session::readingPair(std::uint8_t &outputs, Readings &readings)
{
    if (m_relay)
        return relayReading(outputs, readings);
    Exchange::ReadingSteps steps(false, true);
    using End = Exchange::ReadingSteps::End;
    while (steps.end() == End::Running) {
        const Exchange::ReadingSteps::Query query = steps.next();
        steps.take(m_link->exchange(query.command, query.carriesOutputs));
    }
    const QString what = QString::fromLatin1(steps.failedWhat());
    switch (steps.end()) {
    case End::Done:
        outputs = *steps.outputs;
        readings = *steps.inputs;
        m_rereads += steps.exchanges() - 3;
        return Success;
    case End::OutOfStep:
        return fail(NoAnswer, QStringLiteral("the replies of %1 came out of step %2 times; no reading was taken and "
                                             "no output was set from one")
                                  .arg(peer()).arg(Exchange::ReadingSteps::MaxRounds));
    case End::Stopped: return Interrupted;
    case End::SendFailed:
        return fail(SendFailed, QStringLiteral("cannot send the %1 to %2: %3").arg(what, peer(), steps.failed().error));
    // WrongType, Malformed and NoAnswer all end in the no-answer message with status 5, not
    // UnknownType.
    case End::Running:
    case End::WrongType:
    case End::Malformed:
    case End::NoAnswer: break;
    }
    return fail(NoAnswer, QStringLiteral("no answer from %1 to the %2 within %3 × %4 ms")
                              .arg(peer(), what).arg(m_run.retries + 1).arg(m_run.timeoutMs));
}

// The firmware and type are printed even for an unknown type; only then does the command fail with
// status 6.
int Session::identify()
{
    QByteArray reply;
    if (const int status = ask(Protocol::VersionQuery(), reply, QStringLiteral("version query")))
        return status;
    const Protocol::VersionReply version = Protocol::decodeVersionReply(reply);
    const bool known = version.typeCode == QLatin1String(Protocol::KnownTypeCode);
    print(m_run.json ? jsonLine({{"host", m_host}, {"firmware", version.firmwareText}, {"type", version.typeCode},
                                 {"known", known}})
                     : identifyText(version.firmwareText, version.typeCode));
    if (!known)
        return fail(UnknownType, QStringLiteral("%1 is of an unknown controller type").arg(m_label));
    return Success;
}

int Session::read()
{
    std::uint8_t outputs = 0;
    Readings readings{};
    if (const int status = readingPair(outputs, readings))
        return status;
    print(m_run.json ? jsonLine(readingsJson(m_host, QDateTime::currentDateTime(), outputs, readings, m_channels))
                     : readingsText(outputs, readings, m_channels));
    return Success;
}

int Session::outputs()
{
    QByteArray states;
    // With --set the mask is sent through the two analog queries, whose readings are discarded.
    // The outputs are then read back with a separate query.
    if (m_run.setMask) {
        Readings readings{};
        if (const int status = pairWithMask(*m_run.setMask, readings))
            return status;
    }
    if (const int status = ask(Protocol::OutputStateQuery(), states, QStringLiteral("output-state query")))
        return status;
    const std::uint8_t outputs = Protocol::decodeOutputStates(states);
    print(m_run.json ? jsonLine(outputsJson(m_host, outputs, m_channels)) : outputsText(outputs, m_channels));
    // The outputs are printed first, then a mismatch with the requested mask gives status 9.
    if (m_run.setMask && outputs != *m_run.setMask)
        return fail(Mismatch, QStringLiteral("the outputs read back as %1, not %2")
                                  .arg(maskText(outputs), maskText(*m_run.setMask)));
    return Success;
}

int Session::restart()
{
    // confirmed has already reported the refusal, so only the status is returned and nothing is
    // sent.
    if (!confirmed(QStringLiteral("Restart the controller at %1?").arg(m_label)))
        return NotConfirmed;
    if (const int status = sendOnly(Protocol::ControllerRestart(), QStringLiteral("restart command")))
        return status;
    print(m_run.json ? jsonLine({{"host", m_host}, {"command", "restart"}, {"sent", true}})
                     : QStringLiteral("restart sent to %1\n").arg(m_label));
    return Success;
}

int Session::setAddress()
{
    // The text shown is rebuilt from the octets as decimal numbers, not taken from the typed
    // string.
    const auto octets = *SplitAddressAnswer(m_run.newAddress); // checked with the arguments
    const QString address = QStringLiteral("%1.%2.%3.%4").arg(octets[0]).arg(octets[1]).arg(octets[2]).arg(octets[3]);
    if (!confirmed(QStringLiteral("Give the controller at %1 the address %2? It restarts and then answers only there; "
                                  "the client's book keeps the old address.").arg(m_label, address)))
        return NotConfirmed;
    // The address change is sent only once confirmed, and with sendOnly, so no reply is awaited.
    if (const int status = sendOnly(Protocol::AddressChange(octets), QStringLiteral("address change")))
        return status;
    print(m_run.json ? jsonLine({{"host", m_host}, {"command", "set-address"}, {"newAddress", address}, {"sent", true}})
                     : QStringLiteral("address change to %1 sent to %2; the controller restarts there\n")
                           .arg(address, m_label));
    return Success;
}

} // namespace Cli
