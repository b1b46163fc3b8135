#pragma once

#include <QHash>
#include <QString>
#include <optional>

// Every value of an INI file in one pass, "section/key" -> text, for files
// holding only what QSettings writes for plain texts: [Section] lines, keys of
// letters, digits and %XX escapes, values unquoted or in quotes without escapes.
// Anything else (comments, escapes, lists, @-values, blanks around a value,
// repeated keys, invalid UTF-8) gives nullopt: only QSettings reads that right.
std::optional<QHash<QString, QString>> ReadPlainIni(const QString &path);
std::optional<QHash<QString, QString>> ReadPlainIni(const QByteArray &content);
