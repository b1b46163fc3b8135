#include "core.h"

#include <QCoreApplication>
#include <cstdio>

namespace Gateway {

Core::Core(CoreOptions options, QObject *parent) : QObject(parent), m_options(std::move(options)) {}

Core::~Core() = default;

void Core::log(const QString &line) const
{
    if (m_options.verbose)
        std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(line));
}

bool Core::start(QString *error)
{
    if (!reload(error))
        return false;
    m_hub = std::make_unique<Exchange::Hub>(m_options.localPort, m_options.maxInFlight);
    if (m_options.verbose)
        m_hub->setTrace([this](const Exchange::TraceEvent &event) {
            if (event.kind == Exchange::TraceEvent::Ignored)
                log(QStringLiteral("%1:%2 %3 (%4)").arg(event.address.toString()).arg(event.port)
                        .arg(QString::fromLatin1(event.bytes.toHex(' ')), event.note));
        });
    if (!m_hub->bind()) {
        *error = QStringLiteral("cannot bind UDP port %1 (%2)").arg(m_options.localPort).arg(m_hub->bindError());
        if (m_hub->bindErrorKind() == QAbstractSocket::AddressInUseError)
            *error += QStringLiteral(": another program holds it (the client, zomar-cli?)");
        else if (m_options.localPort < 1024)
            *error += QStringLiteral(". Ports below 1024 need CAP_NET_BIND_SERVICE");
        return false;
    }
    m_prober = std::make_unique<Prober>(*m_hub, m_options.port, m_options.retries);
    return true;
}

void Core::addMetrics(QObject *owner, MetricsSource source)
{
    m_metrics.emplace_back(owner, std::move(source));
}

std::vector<MetricFamily> Core::metrics() const
{
    std::vector<MetricFamily> families;
    for (const auto &[owner, source] : m_metrics)
        if (owner)
            source(families);
    return families;
}

bool Core::reload(QString *error)
{
    const LoadedTargets loaded = loadTargets(m_options.sources);
    m_lastReloadOk = loaded.set.has_value();
    if (!loaded.set) {
        *error = loaded.error;
        log(QStringLiteral("reload failed, the previous targets stay: ") + loaded.error);
        return false;
    }
    m_targets = *loaded.set;
    m_lastReloadSuccess = QDateTime::currentDateTimeUtc();
    log(QStringLiteral("%1 targets").arg(m_targets.targets.size()));
    Q_EMIT targetsChanged();
    return true;
}

} // namespace Gateway
