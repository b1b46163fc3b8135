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

// bcrypt reads no more than this; a longer password would match on its first 72 bytes.
inline constexpr qsizetype MaxPasswordBytes = 72;
// A check takes 2^cost rounds: at 14 about a second, at 31 days.
inline constexpr int MaxBcryptCost = 14;

// True when password matches a bcrypt hash ($2b$, $2y$, $2a$); never for a password that cannot match.
bool passwordMatches(const QByteArray &password, const QByteArray &hash);
// False for a password no hash may match: longer than bcrypt reads, or holding a NUL.
bool canMatch(const QByteArray &password);
bool isBcryptHash(const QByteArray &hash);
// The cost of a bcrypt hash; -1 for anything else.
int bcryptCost(const QByteArray &hash);

} // namespace Prometheus
