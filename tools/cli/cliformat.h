#pragma once

#include "book/controllerbook.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>

// What zomar-cli prints and parses, free of sockets and files.
namespace Cli {

using Channels = std::array<ChannelConfig, 8>;
using Readings = std::array<int, 8>;

// Names for a controller given by its address alone: in0..in7, out0..out7, no unit, multiplier 1.
Channels plainChannels();

// "0x0A" (hex), "10" (decimal) or a list of output numbers 0 to 7 with at
// least one comma ("1,3", "3,"); nothing for anything else or a value above 255.
std::optional<std::uint8_t> parseMask(const QString &text);
// "0x0A (1,3 on)", "0x00 (all off)".
QString maskText(std::uint8_t mask);

double scaled(int reading, const ChannelConfig &channel);
// Plain decimal with "." whatever the locale, up to 15 significant digits.
QString numberText(double value);

// Local time with milliseconds and offset: 2024-05-01T12:00:00.123+02:00.
QString isoTime(const QDateTime &time);

QString csvField(const QString &text);
QString csvHeader(const Channels &channels);               // time, then "name [unit]" per channel
QString csvLine(const QDateTime &time, const Readings &readings, const Channels &channels);

// Control characters shown as \xNN, so a garbled reply or an argument holding a line feed
// cannot upset a terminal or split a line.
QString printable(const QString &text);

QString identifyText(const QString &firmware, const QString &type);
QString readingsText(std::uint8_t outputs, const Readings &readings, const Channels &channels);
QString outputsText(std::uint8_t outputs, const Channels &channels);
QJsonObject readingsJson(const QString &host, const QDateTime &time, std::uint8_t outputs,
                         const Readings &readings, const Channels &channels);
QJsonObject outputsJson(const QString &host, std::uint8_t outputs, const Channels &channels);
QString jsonLine(const QJsonObject &object);

// Columns padded to their widest cell, two blanks apart.
QString table(const QList<QStringList> &rows);

// Nearest rank: the smallest value with at least p percent of the values at or below it.
double percentile(QList<double> values, double p);

struct Summary {
    int pairs = 0;      // complete readings
    int unanswered = 0; // polls given up after every retry
    int lost = 0;       // exchanges that timed out, retried or not
    int rereads = 0;    // queries of complete readings asked again, since a reply may have been another query's
    QList<double> roundTripsMs;
};
QString summaryText(const Summary &summary);
QJsonObject summaryJson(const Summary &summary);

// One line of the -v trace: "12:00:00.123 out 127.0.0.2:80  5a 4f 4d 56 78 78 78 78  ZOMVxxxx".
QString traceLine(const QDateTime &time, const QString &direction, const QString &peer, const QByteArray &bytes,
                  const QString &note = {});

// Dotted IPv4 in 127.0.0.0/8.
bool isLoopbackAddress(const QString &host);

} // namespace Cli
