/*
 * Builds the allowlist of controllers the gateway serves from three sources in a fixed order:
 * --controller arguments, then a targets file, then the client's controller book. loadTargets
 * appends the first two into one TargetSet and refuses any address given twice across them, using
 * TargetSet::find, whose address index grows lazily as targets are appended. Each targets-file
 * line goes through splitFields and then parseTargetsFile, which treats each extra field as a
 * label, or as a setting for applySetting when its name holds a dot. Book entries go through
 * merge, so an address already present only takes the book's channels. Any fault yields one error
 * and no set.
 */
#include "targets.h"

#include "platform/addresses.h"
#include "platform/qsettingsstore.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace Gateway {

namespace {

// Channels for a target the book does not describe: all eight get empty names and the multiplier
// text "1".
std::array<ChannelConfig, 8> plainChannels()
{
    std::array<ChannelConfig, 8> channels;
    for (ChannelConfig &channel : channels)
        channel = ChannelConfig{QString(), QString(), QStringLiteral("1"), QString()};
    return channels;
}

LoadedTargets failure(const QString &error)
{
    // Callers return this unchanged, so a fault anywhere discards every target gathered so far.
    return LoadedTargets{std::nullopt, error};
}

// Adds a book entry, or gives its channels to the target already at its address (whose name wins).
void merge(TargetSet &set, Target target)
{
    for (Target &known : set.targets) {
        if (known.address == target.address) {
            // Only the channels change, so a target from --controller or the targets file keeps
            // its name, labels and settings. An entry new to the set gets no labels and default
            // settings.
            known.channels = target.channels;
            return;
        }
    }
    set.targets.append(std::move(target));
}

// The book's entries as targets; why the book cannot be used, or "". The client invents
// a first-start entry for a book it cannot read: only entries whose address the file holds count.
QString loadBook(const QString &configDir, TargetSet &set)
{
    // Read only: the store is never committed, so the book stays as the client left it.
    QSettingsStore store(configDir);
    // Store notices are dropped; every fault is reported through the string this function returns.
    store.setNoticeSink([](const QString &) {});
    const QString file = store.fileName(SettingsKeys::Application);
    if (!QFileInfo::exists(file))
        return QStringLiteral("no settings file at %1").arg(file);
    if (const QString problem = store.readProblem(SettingsKeys::Application); !problem.isEmpty())
        return QStringLiteral("cannot read %1 (%2)").arg(file, problem);
    const LoadedSettings settings = LoadSettings(store);
    // Sentinel default for GetSetting below. Getting it back means the file holds no IP key for
    // that entry, which tells a stored entry from one that LoadSettings filled in.
    static const QString Missing = QStringLiteral("\x01missing");
    int held = 0;
    QStringList seen; // the book may hold an address twice: its first entry counts
    for (int n = 1; n <= settings.book.count; ++n) {
        if (store.GetSetting(SettingsKeys::Application, SettingsKeys::Section, SettingsKeys::entryKey("IP", n), Missing)
            == Missing)
            continue;
        ++held;
        const ControllerEntry &entry = settings.book.entry(n);
        const QString &address = entry.ipAddress;
        // An entry whose address is not four decimal numbers is skipped silently; it only shows up
        // as an error when no entry is usable.
        if (isFourDecimalAddress(address) && !seen.contains(address)) {
            seen << address;
            merge(set, Target{address, entry.displayName, {}, entry.channels});
        }
    }
    // Held but unusable entries get a different message from a file with no entries at all.
    if (held == 0)
        return QStringLiteral("%1 holds no controller entry (damaged, cut short or not the client's settings file)")
            .arg(file);
    if (seen.isEmpty())
        return QStringLiteral("no entry of %1 holds a usable address").arg(file);
    return {};
}

} // namespace

const Target *TargetSet::find(const QString &address) const
{
    // Indexes only the targets appended since the last call. This is sound because targets are
    // only appended and their addresses never change; the members are mutable so a const lookup
    // can do it.
    for (; m_indexed < targets.size(); ++m_indexed)
        m_index.insert(targets[m_indexed].address, m_indexed);
    const auto found = m_index.constFind(address);
    // The pointer points into the list, and a later append may move it, so callers here read it
    // before appending again.
    return found == m_index.cend() ? nullptr : &targets[*found];
}

std::optional<QStringList> splitFields(const QString &line)
{
    QStringList fields;
    QString field;
    bool inField = false, quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                field += line[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c.isSpace()) {
            // Runs of blanks make no empty fields, but a quoted "" does, because its quote already
            // set inField.
            if (inField)
                fields << field;
            field.clear();
            inField = false;
        } else if (c == '#' && !inField) {
            // A # met inside a field, as in a#b, is ordinary text.
            break;
        } else if (c == '"') {
            // A quote in mid-field keeps what came before it, so x"y z" is one field, xy z.
            quoted = inField = true;
        } else {
            field += c;
            inField = true;
        }
    }
    // A line that ends inside quotes is refused whole.
    if (quoted)
        return std::nullopt;
    if (inField)
        fields << field;
    return fields;
}

bool isValidLabelName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z_][a-zA-Z0-9_]*$"));
    // Names beginning with two underscores are refused even though the pattern admits them.
    return pattern.match(name).hasMatch() && !name.startsWith(QLatin1String("__"));
}

LoadedTargets parseTargetsFile(const QString &text)
{
    TargetSet set;
    // Trimming each line also drops the \r of CRLF endings. Line numbers in errors count from 1.
    const QStringList lines = text.split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QString where = QStringLiteral("line %1: ").arg(n + 1);
        QString line = lines[n].trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const auto fields = splitFields(line);
        if (!fields)
            return failure(where + QStringLiteral("unbalanced quote"));
        if (fields->size() < 2)
            return failure(where + QStringLiteral("expected ADDRESS NAME [label=value ...]"));
        Target target{fields->at(0), fields->at(1), {}, plainChannels()};
        if (!isFourDecimalAddress(target.address))
            return failure(where + QStringLiteral("'%1' is no address of four decimal numbers 0 to 255, such as "
                                                  "192.168.2.99").arg(target.address));
        // This catches duplicates within the file. Duplicates against --controller are checked by
        // loadTargets.
        if (set.find(target.address))
            return failure(where + QStringLiteral("%1 is listed twice").arg(target.address));
        QStringList settingsGiven;
        for (const QString &pair : fields->mid(2)) {
            // When the pair has no '=', left(-1) returns the whole pair, and equals < 0 sends it
            // to the error below. equals > 0 keeps an empty key such as "=x" off the settings
            // path.
            const qsizetype equals = pair.indexOf('=');
            const QString label = pair.left(equals);
            if (equals > 0 && isSettingKey(label)) {
                QString error;
                if (settingsGiven.contains(label))
                    return failure(where + QStringLiteral("%1 is given twice").arg(label));
                settingsGiven << label;
                // A refused value, such as modbus.unit=300, ends the whole file with
                // applySetting's message.
                if (!applySetting(target.settings, label, pair.mid(equals + 1), &error))
                    return failure(where + error);
                continue;
            }
            // The name controller is refused as a label, along with malformed names.
            if (equals < 0 || !isValidLabelName(label) || label == QLatin1String("controller"))
                return failure(where + QStringLiteral("'%1' is no label=value (names as [a-zA-Z_][a-zA-Z0-9_]*, "
                                                      "not controller or __*)").arg(pair));
            target.labels.append({label, pair.mid(equals + 1)});
        }
        set.targets.append(std::move(target));
    }
    return LoadedTargets{set, {}};
}

LoadedTargets loadTargets(const Sources &sources)
{
    TargetSet set;
    for (const QString &controller : sources.controllers) {
        const qsizetype equals = controller.indexOf('=');
        const QString address = controller.left(equals);
        const QString name = equals < 0 ? address : controller.mid(equals + 1);
        if (!isFourDecimalAddress(address))
            return failure(QStringLiteral("--controller %1: '%2' is no address of four decimal numbers 0 to 255, "
                                          "such as 192.168.2.99").arg(controller, address));
        if (set.find(address))
            return failure(QStringLiteral("--controller %1: %2 is listed twice").arg(controller, address));
        set.targets.append(Target{address, name, {}, plainChannels()});
    }
    if (!sources.targetsFile.isEmpty()) {
        QFile file(sources.targetsFile);
        if (!file.open(QIODevice::ReadOnly))
            return failure(QStringLiteral("%1: %2").arg(sources.targetsFile, file.errorString()));
        const LoadedTargets listed = parseTargetsFile(QString::fromUtf8(file.readAll()));
        if (!listed.set)
            return failure(sources.targetsFile + ", " + listed.error);
        // A file caught while it is rewritten in place reads as empty: that must not empty the allowlist.
        if (listed.set->targets.isEmpty() && !sources.allowEmpty)
            return failure(sources.targetsFile + QStringLiteral(" lists no target (--allow-empty accepts that)"));
        // Targets are appended one at a time, so find checks each one against the --controller
        // targets; the file itself already holds no duplicate.
        for (const Target &target : listed.set->targets) {
            if (const Target *known = set.find(target.address))
                return failure(QStringLiteral("%1: %2 is given by --controller as well")
                                   .arg(sources.targetsFile, known->address));
            set.targets.append(target);
        }
    }
    // The book comes last so that merge can attach its channels to targets named earlier.
    if (sources.useBook) {
        const QString error = loadBook(sources.configDir, set);
        if (!error.isEmpty())
            return failure(error);
    }
    return LoadedTargets{set, {}};
}

} // namespace Gateway
