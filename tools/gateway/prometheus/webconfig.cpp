/*
 * Loads the web configuration YAML (TLS cert/key files and bcrypt-hashed users) into a WebConfig,
 * and checks passwords against those hashes. Every rejection returns a LoadedWebConfig with no
 * config and an error prefixed by the file path. Hashes are validated and their cost is bounded
 * when loading, so passwordMatches only ever sees hashes that passed isBcryptHash.
 */
#include "webconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <crypt.h>
#include <cstring>
#include <memory>
#include <yaml-cpp/yaml.h>

namespace Prometheus {

namespace {

LoadedWebConfig failure(const QString &path, const QString &error)
{
    return LoadedWebConfig{std::nullopt, path + ": " + error};
}

QString text(const YAML::Node &node)
{
    return QString::fromStdString(node.as<std::string>());
}

} // namespace

bool isBcryptHash(const QByteArray &hash)
{
    // The prefix test limits the accepted variants to the three bcrypt forms. crypt_checksalt then
    // checks that the rest is a setting libxcrypt accepts.
    return (hash.startsWith("$2b$") || hash.startsWith("$2y$") || hash.startsWith("$2a$"))
        && crypt_checksalt(hash.constData()) == CRYPT_SALT_OK;
}

int bcryptCost(const QByteArray &hash)
{
    bool ok = false;
    // The cost is the two digits after the prefix. For example, "$2b$12$..." gives mid(4, 2) =
    // "12" and so 12. Anything not bcrypt, or non-numeric digits, gives -1.
    const int cost = isBcryptHash(hash) ? hash.mid(4, 2).toInt(&ok) : -1;
    return ok ? cost : -1;
}

bool canMatch(const QByteArray &password)
{
    return password.size() <= MaxPasswordBytes && !password.contains('\0');
}

bool passwordMatches(const QByteArray &password, const QByteArray &hash)
{
    if (!isBcryptHash(hash) || !canMatch(password))
        return false;
    // crypt_data is a large struct, so it is allocated on the heap rather than on the stack.
    auto data = std::make_unique<crypt_data>();
    const char *result = crypt_r(password.constData(), hash.constData(), data.get());
    // A result starting with '*' is crypt's failure marker. The equal-length check also keeps the
    // comparison loop below inside result.
    if (!result || result[0] == '*' || std::strlen(result) != size_t(hash.size()))
        return false;
    unsigned char difference = 0; // the same time for every mismatch
    for (qsizetype i = 0; i < hash.size(); ++i)
        difference |= static_cast<unsigned char>(result[i] ^ hash[i]);
    return difference == 0;
}

LoadedWebConfig loadWebConfig(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(path, file.errorString());
    // cert_file and key_file are resolved against the configuration file's own directory, not the
    // working directory.
    const QDir base = QFileInfo(path).absoluteDir();
    WebConfig config;
    try {
        const YAML::Node root = YAML::Load(file.readAll().toStdString());
        // An empty file loads as a null node and passes: no TLS and no users.
        if (!root.IsMap() && !root.IsNull())
            return failure(path, QStringLiteral("expected a mapping"));
        for (const auto &item : root) {
            const QString key = text(item.first);
            if (key == QLatin1String("tls_server_config")) {
                QString cert, key;
                for (const auto &tls : item.second) {
                    const QString name = text(tls.first);
                    if (name == QLatin1String("cert_file"))
                        cert = text(tls.second);
                    else if (name == QLatin1String("key_file"))
                        key = text(tls.second);
                    else
                        return failure(path, QStringLiteral("tls_server_config.%1 is not supported").arg(name));
                }
                if (cert.isEmpty() || key.isEmpty())
                    return failure(path, QStringLiteral("tls_server_config needs cert_file and key_file"));
                // Reads the certificate and then the key. The first file that cannot be opened
                // fails the whole load.
                for (auto [name, target] : {std::pair{cert, &config.certPem}, std::pair{key, &config.keyPem}}) {
                    QFile pem(base.filePath(name));
                    if (!pem.open(QIODevice::ReadOnly))
                        return failure(path, QStringLiteral("%1: %2").arg(pem.fileName(), pem.errorString()));
                    *target = pem.readAll();
                }
            } else if (key == QLatin1String("basic_auth_users")) {
                for (const auto &user : item.second) {
                    const QByteArray hash = QByteArray::fromStdString(user.second.as<std::string>());
                    if (!isBcryptHash(hash))
                        return failure(path, QStringLiteral("the password of %1 is no bcrypt hash").arg(text(user.first)));
                    // For example, a hash with cost 15 is refused, since each check would take
                    // twice the rounds of cost 14.
                    if (bcryptCost(hash) > MaxBcryptCost)
                        return failure(path, QStringLiteral("the password hash of %1 has cost %2; at most %3 is taken, "
                                                            "as each check takes 2^cost rounds")
                                                 .arg(text(user.first)).arg(bcryptCost(hash)).arg(MaxBcryptCost));
                    config.users.insert(text(user.first), hash);
                }
            } else {
                return failure(path, QStringLiteral("%1 is not supported").arg(key));
            }
        }
    } catch (const YAML::Exception &error) {
        // Also catches conversion errors, such as as<std::string> on a node that is not a scalar.
        return failure(path, QString::fromStdString(error.what()));
    }
    return LoadedWebConfig{config, {}};
}

} // namespace Prometheus
