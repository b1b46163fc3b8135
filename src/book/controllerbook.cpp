#include "book/controllerbook.h"

#include "platform/settingsstore.h"
#include "protocol/numbers.h"

#include <QRegularExpression>
#include <QVarLengthArray>
#include <iterator>
#include <limits>

int ControllerBook::find(const QString &displayName) const
{
    for (int n = 1; n <= count; ++n) {
        if (entry(n).displayName == displayName)
            return n;
    }
    return 0;
}

void ControllerBook::remove(int n)
{
    if (n < 1 || n > count)
        return;
    for (int k = n; k < count; ++k)
        entry(k) = entry(k + 1);
    --count;
}

namespace {

// SignedNumberText of a whole number written at `out`, which is moved past it; at most 12 characters.
void writeSignedNumber(char16_t *&out, int number)
{
    char16_t text[12];
    char16_t *first = std::end(text);
    auto magnitude = number < 0 ? 0u - unsigned(number) : unsigned(number);
    do {
        *--first = char16_t(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    *--first = number < 0 ? u'-' : u' ';
    out = std::copy(first, std::end(text), out);
}

// SignedNumberText of a whole number, appended in one piece.
void appendSignedNumber(QString &key, int number)
{
    char16_t text[12];
    char16_t *end = text;
    writeSignedNumber(end, number);
    key.append(QStringView(text, end));
}

} // namespace

QString SettingsKeys::entryKey(const QString &base, int entry)
{
    QString key = base;
    appendSignedNumber(key, entry);
    return key;
}

QString SettingsKeys::channelKey(const QString &base, int entry, int channelNumber)
{
    QString key;
    key.reserve(base.size() + 10);
    key += base;
    appendSignedNumber(key, entry);
    appendSignedNumber(key, channelNumber);
    return key;
}

namespace {

struct Reader {
    SettingsStore &store;
    QString operator()(const QString &key, const QString &defaultValue) const
    {
        return store.GetSetting(SettingsKeys::Application, SettingsKeys::Section, key, defaultValue);
    }
    // The keys of an entry and of its channels are composed on the stack and lent to the
    // store without a copy: a book's load reads thousands of them.
    QString operator()(QStringView base, int entry, const QString &defaultValue) const
    {
        return compose(base, entry, nullptr, defaultValue);
    }
    QString operator()(QStringView base, int entry, int channel, const QString &defaultValue) const
    {
        return compose(base, entry, &channel, defaultValue);
    }

private:
    QString compose(QStringView base, int entry, const int *channel, const QString &defaultValue) const
    {
        QVarLengthArray<char16_t, 40> text(base.size() + 24); // two numbers of at most 12 characters
        char16_t *end = std::copy(base.utf16(), base.utf16() + base.size(), text.data());
        writeSignedNumber(end, entry);
        if (channel)
            writeSignedNumber(end, *channel);
        return (*this)(QString::fromRawData(reinterpret_cast<const QChar *>(text.data()), end - text.data()),
                       defaultValue);
    }
};

// A text that LeadingNumber reads a number from, not 0 for want of digits.
bool startsWithNumber(const QString &text)
{
    static const QRegularExpression number(QStringLiteral("^ *[+-]?(\\d|\\.\\d)"));
    return number.match(text).hasMatch();
}

const QString Missing = QStringLiteral("\x01missing");

bool entryPresent(const Reader &get, int n)
{
    return get(u"IP", n, Missing) != Missing || get(u"IPNEV", n, Missing) != Missing;
}

} // namespace

LoadedSettings LoadSettings(SettingsStore &store)
{
    using namespace SettingsKeys;
    const Reader get{store};
    LoadedSettings loaded;
    // Numbers outside their widths, which only a hand-edited store holds, take the nearest end.
    loaded.refreshPeriodMs = std::uint16_t(RoundToRange(LeadingNumber(get("Timer", "0")), 0, 60000));
    loaded.currentIp = get("IPCim", ControllerBook::DefaultAddress);
    const QString storedCount = get("VezSzam", Missing);
    const bool countIsNumber = storedCount != Missing && startsWithNumber(storedCount);
    loaded.book.count = std::uint8_t(RoundToRange(LeadingNumber(storedCount == Missing ? "1" : storedCount), 0,
                                                  ControllerBook::MaxCount));
    if (!countIsNumber) {
        // A file cut short loses the count first (its key is written last): the entries present tell it.
        int present = 0;
        while (present < ControllerBook::MaxCount && entryPresent(get, present + 1))
            ++present;
        if (present > 0)
            loaded.book.count = std::uint8_t(present);
    }
    // Keys read nowhere here (entries beyond the count, channels outside the table) are never asked
    // for: the store keeps the file as it is before a save drops them.
    for (int n = 1; n <= loaded.book.count; ++n) {
        ControllerEntry &entry = loaded.book.entry(n);
        entry.ipAddress = get(u"IP", n, ControllerBook::DefaultAddress);
        entry.displayName = get(u"IPNEV", n, ControllerBook::DefaultName);
        for (int m = 1; m <= 8; ++m) {
            ChannelConfig &channel = entry.channels[m - 1];
            channel.inputName = get(u"NEV", n, m, QStringLiteral("Üres"));
            channel.unit = get(u"MERT", n, m, QStringLiteral("?"));
            channel.multiplier = get(u"SZOR", n, m, QStringLiteral("1"));
            channel.outputName = get(u"DNEV", n, m, QStringLiteral("Üres"));
        }
    }
    loaded.storedPosition = std::int16_t(RoundToRange(LeadingNumber(get("Aktual", "0")),
                                                      std::numeric_limits<std::int16_t>::min(),
                                                      std::numeric_limits<std::int16_t>::max()));
    return loaded;
}

bool SaveSettings(SettingsStore &store, const ControllerBook &book, const QString &currentIp,
                  std::uint16_t refreshPeriodMs, int selectedPosition)
{
    using namespace SettingsKeys;
    const auto put = [&store](const QString &key, const QString &value) {
        store.SaveSetting(Application, Section, key, value);
    };
    // Deleting first drops the keys of entries removed since the last start;
    // nothing reaches the disk before the commit, so the old file stays whole until then.
    store.DeleteSetting(Application, Section);
    put("IPCim", currentIp);
    put("VezSzam", SignedNumberText(book.count));
    put("Timer", SignedNumberText(refreshPeriodMs));
    put("Aktual", SignedNumberText(selectedPosition));
    for (int n = 1; n <= book.count; ++n) {
        const ControllerEntry &entry = book.entry(n);
        put(entryKey(QStringLiteral("IP"), n), entry.ipAddress);
        put(entryKey(QStringLiteral("IPNEV"), n), entry.displayName);
        for (int m = 1; m <= 8; ++m) {
            const ChannelConfig &channel = entry.channels[m - 1];
            put(channelKey(QStringLiteral("NEV"), n, m), channel.inputName);
            put(channelKey(QStringLiteral("MERT"), n, m), channel.unit);
            put(channelKey(QStringLiteral("SZOR"), n, m), channel.multiplier);
            put(channelKey(QStringLiteral("DNEV"), n, m), channel.outputName);
        }
    }
    return store.Commit();
}
