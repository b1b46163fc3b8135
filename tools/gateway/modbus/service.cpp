/*
 * Turns each Modbus TCP frame from TcpServer into one read or one output change of the gateway
 * core, and answers it once that operation ends. handle finds the target through m_units by
 * listening port and unit id, and planRequest judges the PDU. It then either answers at once with
 * an exception through fail, or gives the core a callback that ends in answerReading or
 * answerWrite. Replies builds every answer from the original frame, and TcpServer::answer sends it
 * on the frame's connection. targetsChanged rebuilds the unit map and the multipliers that read
 * answers use.
 */
#include "service.h"

#include "protocol/numbers.h"

#include <QDateTime>

namespace Modbus {

namespace {
// The MBAP header is transaction id, protocol id, length and, in its last byte, the unit id; the
// PDU follows it.
constexpr int HeaderSize = 7;

// The ports as configured, before listening picks any that are 0.
QList<quint16> configuredPorts(const QStringList &addresses)
{
    QList<quint16> ports;
    for (const QString &address : addresses) {
        // The port is whatever follows the last colon: ":502" and "[::1]:502" both give 502. Text
        // with no colon is read whole, so anything that is not a number gives 0.
        const auto port = quint16(address.mid(address.lastIndexOf(':') + 1).toUInt());
        // Each port is kept once, in the order first seen.
        if (!ports.contains(port))
            ports << port;
    }
    return ports;
}
} // namespace

// m_ports starts from the configured ports so the target check below can place units before listen
// runs; listen replaces it with the ports actually bound.
Service::Service(Gateway::Core &core, Options options, QObject *parent)
    : QObject(parent), m_core(core), m_options(std::move(options)),
      m_server(m_options.maxConnections, m_options.idleTimeoutMs, [this](const Frame &frame) { handle(frame); },
               [this](const QString &line) { m_core.notice(line); }),
      m_ports(configuredPorts(m_options.listenAddresses))
{
    // Returns buildUnits' error text for a candidate target set, empty when placement succeeds;
    // m_ports is read at call time, so after listen the check uses the bound ports.
    m_core.addTargetCheck([this](const Gateway::TargetSet &targets) { return buildUnits(targets, m_ports).error; });
    connect(&m_core, &Gateway::Core::targetsChanged, this, &Service::targetsChanged);
    m_core.addMetrics(this, [this](std::vector<Gateway::MetricFamily> &families) { metrics(families); });
}

// Stops at the first address that cannot be served and returns false with error set. Ports bound
// before it stay in m_bound and keep listening; m_ports changes only when every address succeeds.
bool Service::listen(QString *error)
{
    if (!m_replies.ok()) {
        *error = QStringLiteral("libmodbus could not be set up");
        return false;
    }
    // ":502" and "[::1]:502" give m_bound 502, 502 but ports just 502; ":0" contributes the port
    // the system picked, not 0.
    QList<quint16> ports;
    for (const QString &address : m_options.listenAddresses) {
        const quint16 port = m_server.listen(address, error);
        if (!port)
            return false;
        m_bound << port;
        if (!ports.contains(port))
            ports << port;
    }
    m_ports = ports;
    return true;
}

void Service::targetsChanged()
{
    const Gateway::TargetSet &targets = m_core.targets();
    const BuiltUnits built = buildUnits(targets, m_ports);
    // A failed build keeps the previous map; a built one replaces it whole, dropping units no
    // longer present.
    if (built.map)
        m_units = *built.map; // the core took the set only after this very check passed
    // The notice repeats on every change of targets while some stay unplaced.
    if (m_units.unplaced() > 0)
        m_core.notice(QStringLiteral("%1 targets have no Modbus unit: give them modbus.unit, or listen on one more "
                                     "port for every further 247")
                          .arg(m_units.unplaced()));
    // Rebuilt from scratch: eight factors per target, each LeadingNumber of that channel's
    // multiplier text.
    m_multipliers.clear();
    for (const Gateway::Target &target : targets.targets) {
        std::array<double, 8> multipliers{};
        for (size_t i = 0; i < 8; ++i)
            multipliers[i] = LeadingNumber(target.channels[i].multiplier);
        m_multipliers.insert(target.address, multipliers);
    }
}

// True when the client lies in any --modbus.allow-write-from network; an empty list matches no
// client.
bool Service::mayWrite(const QHostAddress &client) const
{
    return std::any_of(m_options.allowWriteFrom.begin(), m_options.allowWriteFrom.end(),
                       [&](const std::pair<QHostAddress, int> &network) { return client.isInSubnet(network); });
}

void Service::handle(const Frame &frame)
{
    // TcpServer hands over only frames whose MBAP length is at least 2, so a frame has at least 8
    // bytes and pdu[0], the function code, exists.
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(frame.bytes.constData());
    const int unit = bytes[HeaderSize - 1];
    const std::uint8_t *pdu = bytes + HeaderSize;
    // Counted before any check, so requests later refused are tallied too.
    ++m_requests[pdu[0]];
    const QString address = m_units.addressOf(frame.localPort, unit);
    if (address.isEmpty())
        return fail(frame, GatewayPathUnavailable);
    const Plan plan = planRequest(pdu, int(frame.bytes.size()) - HeaderSize);
    if (plan.exception)
        return fail(frame, plan.exception);
    // The callback captures the frame by value, because the Frame passed in lives only for this
    // call while the reading arrives later.
    if (!plan.writes) {
        m_core.read(Gateway::ReadRequest{address, plan.depth, m_options.timeoutMs, m_options.maxAgeMs,
                                         QStringLiteral("modbus")},
                    this, [this, frame, address](const Gateway::Reading &reading) {
                        answerReading(frame, address, reading);
                    });
        return;
    }
    // A client outside the allowed networks still sends its write to the core, carrying the
    // refusal text in origin; a Refused outcome becomes IllegalFunction in answerWrite.
    Gateway::Origin origin{QStringLiteral("modbus"), QStringLiteral("%1 (unit %2)").arg(frame.peer.toString()).arg(unit),
                           m_options.writeAll, {}};
    if (!mayWrite(frame.peer))
        origin.refusal = QStringLiteral("the client is outside --modbus.allow-write-from");
    m_core.changeOutputs(Gateway::WriteRequest{address, plan.change, origin, m_options.timeoutMs}, this,
                         [this, frame](const Gateway::WriteResult &result) { answerWrite(frame, result); });
}

void Service::answerReading(const Frame &frame, const QString &address, const Gateway::Reading &reading)
{
    // Timeouts and out-of-step replies map to GatewayTargetFailedToRespond, malformed or wrongly
    // typed replies to ServerDeviceFailure; only a clean reading builds a register image.
    switch (reading.failure) {
    case Gateway::Failure::None:
        break;
    case Gateway::Failure::Timeout:
    case Gateway::Failure::OutOfStep:
        return fail(frame, GatewayTargetFailedToRespond);
    case Gateway::Failure::MalformedReply:
    case Gateway::Failure::WrongType:
        return fail(frame, ServerDeviceFailure);
    }
    // A target missing from m_multipliers scales every channel by 1. The age passed is wall-clock
    // milliseconds since the reading finished.
    const RegisterImage image =
        registerImage(reading, m_multipliers.value(address, {1, 1, 1, 1, 1, 1, 1, 1}),
                      QDateTime::currentMSecsSinceEpoch() - reading.finishedMs, m_core.lastFailure(address));
    m_server.answer(frame.connection, m_replies.answer(frame.bytes, image));
}

void Service::answerWrite(const Frame &frame, const Gateway::WriteResult &result)
{
    switch (result.outcome) {
    case Gateway::WriteOutcome::Confirmed:
        break;
    case Gateway::WriteOutcome::Refused:
        return fail(frame, IllegalFunction);
    case Gateway::WriteOutcome::NoAnswer:
    case Gateway::WriteOutcome::NotConfirmed:
    case Gateway::WriteOutcome::OutOfStep:
        return fail(frame, GatewayTargetFailedToRespond);
    case Gateway::WriteOutcome::MalformedReply:
    case Gateway::WriteOutcome::WrongType:
        return fail(frame, ServerDeviceFailure);
    }
    // Function 23 reads the mask register after its write: the state read back.
    RegisterImage image;
    // Only the mask register is filled; a write without a read-back value answers 0.
    image.mask = result.after.value_or(0);
    m_server.answer(frame.connection, m_replies.answer(frame.bytes, image));
}

void Service::fail(const Frame &frame, std::uint8_t exception)
{
    // Tallied for metrics. When Replies cannot build the exception it returns empty, and TcpServer
    // closes the connection on an empty answer.
    ++m_exceptions[exception];
    m_server.answer(frame.connection, m_replies.exception(frame.bytes, exception));
}

void Service::metrics(std::vector<Gateway::MetricFamily> &families) const
{
    const ServerCounters &counters = m_server.counters();
    families.push_back({"zomar_modbus_connections_total", "counter", "Modbus TCP connections accepted.",
                        {{{}, double(counters.accepted)}}});
    families.push_back({"zomar_modbus_connections_refused_total", "counter",
                        "Modbus TCP connections closed at once because --modbus.max-connections were open.",
                        {{{}, double(counters.refused)}}});
    families.push_back({"zomar_modbus_connections_closed_total", "counter",
                        "Modbus TCP connections closed: idle too long, a malformed MBAP header, or by the client.",
                        {{{{"reason", QStringLiteral("idle")}}, double(counters.closedIdle)},
                         {{{"reason", QStringLiteral("malformed")}}, double(counters.closedMalformed)},
                         {{{"reason", QStringLiteral("peer")}}, double(counters.closedByPeer)}}});
    families.push_back({"zomar_modbus_connections_open", "gauge", "Modbus TCP connections open now.",
                        {{{}, double(m_server.open())}}});
    // Both tallies are std::map, so samples come in ascending code order; codes never seen have no
    // sample.
    Gateway::MetricFamily requests{"zomar_modbus_requests_total", "counter", "Modbus requests by function code.", {}};
    for (const auto &[function, count] : m_requests)
        requests.samples.push_back({{{"function", QString::number(function)}}, double(count)});
    families.push_back(std::move(requests));
    Gateway::MetricFamily exceptions{"zomar_modbus_exceptions_total", "counter",
                                     "Modbus exception responses by exception code.", {}};
    for (const auto &[code, count] : m_exceptions)
        exceptions.samples.push_back({{{"code", QString::number(code)}}, double(count)});
    families.push_back(std::move(exceptions));
}

} // namespace Modbus
