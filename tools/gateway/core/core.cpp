#include "core.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <utility>
#include <cstdio>

namespace Gateway {

Core::Core(CoreOptions options, QObject *parent) : QObject(parent), m_options(std::move(options)) {}

Core::~Core()
{
    QThreadPool::globalInstance()->waitForDone(); // a reading of the targets calls back into this object
}

void Core::log(const QString &line) const
{
    if (m_options.verbose)
        std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(line));
}

bool Core::start(QString *error)
{
    LoadedTargets loaded = loadTargets(m_options.sources);
    if (!loaded.set) {
        *error = loaded.error;
        return false;
    }
    reloaded(std::move(loaded));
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

void Core::reload(QObject *context, Reloaded done)
{
    m_next.push_back(Waiting{context, std::move(done)});
    m_nextWanted = true;
    if (!m_reloading)
        startReload();
}

void Core::startReload()
{
    m_reloading = true;
    m_nextWanted = false;
    m_running.swap(m_next);
    ++m_reloadsStarted;
    // Parsing a long targets file or a book takes long: a worker does it, the event loop only swaps the set.
    QThreadPool::globalInstance()->start([this, sources = m_options.sources] {
        LoadedTargets loaded = loadTargets(sources);
        if (loaded.set)
            loaded.set->find(QString()); // builds the address index here, not at the first probe
        QMetaObject::invokeMethod(this, [this, loaded = std::move(loaded)]() mutable { reloaded(std::move(loaded)); },
                                  Qt::QueuedConnection);
    });
}

void Core::reloaded(LoadedTargets loaded)
{
    m_lastReloadOk = loaded.set.has_value();
    if (loaded.set) {
        // The old set is freed by a worker too: thousands of targets take a while.
        QThreadPool::globalInstance()->start([old = std::exchange(m_targets, std::move(*loaded.set))] {});
        m_lastReloadSuccess = QDateTime::currentDateTimeUtc();
        log(QStringLiteral("%1 targets").arg(m_targets.targets.size()));
        Q_EMIT targetsChanged();
    } else {
        log(QStringLiteral("reload failed, the previous targets stay: ") + loaded.error);
    }
    m_reloading = false;
    std::vector<Waiting> told;
    told.swap(m_running);
    for (const Waiting &waiting : told)
        if (waiting.context && waiting.done)
            waiting.done(m_lastReloadOk, loaded.error);
    if (m_nextWanted)
        startReload();
}

} // namespace Gateway
