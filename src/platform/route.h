#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// How a program on this machine reaches the controllers: over UDP itself, or
// through the gateway's relay when the gateway owns the wire here.

// The relay that --via names (its value, when given) or else ZOMAR_VIA; "" for neither.
QString namedRelay(const std::optional<QString> &viaOption);

// --via PATH or --via=PATH among the window's arguments; other arguments are left to Qt,
// as before. Nothing when it is not given; error is set when it has no value or comes twice.
std::optional<QString> viaArgument(const QStringList &arguments, QString *error);

// The relay at defaultRelay when it exists and UDP port localPort cannot be bound here
// (another program holds it, or this one may not); "" otherwise, with the port left free.
// why: the bind's error, for the one line that says the relay is used.
QString standInRelay(quint16 localPort, const QString &defaultRelay, QString *why);
