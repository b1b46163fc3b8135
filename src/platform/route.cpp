/*
 * Chooses how this program reaches the controllers. An explicit --via or the environment variable
 * names a relay; otherwise standInRelay falls back to the default relay, but only when it exists
 * and the local UDP port cannot be bound.
 */
#include "platform/route.h"

#include "protocol/relayframes.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QUdpSocket>

QString namedRelay(const std::optional<QString> &viaOption)
{
    // An engaged option, even an empty one, wins over the environment variable.
    return viaOption ? *viaOption : qEnvironmentVariable(Relay::ViaVariable);
}

std::optional<QString> viaArgument(const QStringList &arguments, QString *error)
{
    std::optional<QString> via;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        std::optional<QString> value;
        if (argument == QLatin1String("--via")) {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) {
                *error = QStringLiteral("--via needs the path of the gateway's relay");
                return std::nullopt;
            }
            // ++i consumes the value, so a path that starts with --via is not read as an option.
            value = arguments[++i];
        } else if (argument.startsWith(QLatin1String("--via="))) {
            value = argument.mid(6);
            if (value->isEmpty()) {
                *error = QStringLiteral("--via needs the path of the gateway's relay");
                return std::nullopt;
            }
        } else {
            continue;
        }
        if (via) {
            *error = QStringLiteral("--via is given more than once");
            return std::nullopt;
        }
        via = value;
    }
    return via;
}

QString standInRelay(quint16 localPort, const QString &defaultRelay, QString *why)
{
    // Nearly every machine has no gateway: a look at the path, and no socket is made.
    if (!QFileInfo::exists(defaultRelay))
        return {};
    QUdpSocket probe;
    probe.setProxy(QNetworkProxy::NoProxy);
    // A successful bind means UDP works; the probe is destroyed on return, which leaves the port
    // free.
    if (probe.bind(QHostAddress(QHostAddress::AnyIPv4), localPort))
        return {};
    // Only a port in use or a denied bind points to the relay; any other error keeps UDP.
    if (probe.error() != QAbstractSocket::AddressInUseError && probe.error() != QAbstractSocket::SocketAccessError)
        return {};
    *why = probe.errorString();
    return defaultRelay;
}
