#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>

namespace Prometheus {

// The common subset of Prometheus's web configuration file: TLS certificate
// and key, and users with bcrypt password hashes.
struct WebConfig {
    QByteArray certPem; // both empty: plain HTTP
    QByteArray keyPem;
    QHash<QString, QByteArray> users; // empty: no authentication
};

struct LoadedWebConfig {
    std::optional<WebConfig> config;
    QString error;
};
LoadedWebConfig loadWebConfig(const QString &path);

// True when password matches a bcrypt hash ($2b$, $2y$, $2a$).
bool passwordMatches(const QByteArray &password, const QByteArray &hash);
bool isBcryptHash(const QByteArray &hash);

} // namespace Prometheus
