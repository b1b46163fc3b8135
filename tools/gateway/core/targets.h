#pragma once

#include "book/controllerbook.h"
#include "targetsettings.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace Gateway {

using Labels = QList<std::pair<QString, QString>>;
struct RenderedChannels;

struct Target {
    QString address; // dotted IPv4
    QString name;
    Labels labels; // extra labels from the targets file
    std::array<ChannelConfig, 8> channels{}; // from the book; otherwise no names and multiplier 1
    TargetSettings settings{}; // the dotted keys of its targets line
    // The Prometheus side's rendering of the channels, made at the first probe; channels never change after loading.
    mutable std::shared_ptr<const RenderedChannels> rendered = {};
};

struct Sources {
    QString configDir;   // with useBook: where the book lives; empty: the user's own
    bool useBook = false;
    QString targetsFile;
    QStringList controllers; // ADDR or ADDR=NAME
    bool allowEmpty = false; // a targets file that lists nobody is no fault
};

struct TargetSet {
    QList<Target> targets; // only ever appended to; an address is never changed
    const Target *find(const QString &address) const;

private:
    mutable QHash<QString, qsizetype> m_index; // address to position of the first m_indexed targets
    mutable qsizetype m_indexed = 0;
};

// A set, or one line naming the first fault; never half of one. Addresses are four decimal numbers.
struct LoadedTargets {
    std::optional<TargetSet> set;
    QString error;
};

// One line of a targets file split into fields: blanks separate, "..." keeps
// blanks, backslash escapes " and \ inside quotes, an unquoted # at the start
// of a field ends the line. Nothing on a bad quote.
std::optional<QStringList> splitFields(const QString &line);
bool isValidLabelName(const QString &name);

// "ADDRESS NAME [label=value ...] [key.name=value ...]" per line, '#' starts a comment.
LoadedTargets parseTargetsFile(const QString &text);
LoadedTargets loadTargets(const Sources &sources);

} // namespace Gateway
