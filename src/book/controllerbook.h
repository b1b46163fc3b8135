#pragma once

#include <QString>
#include <array>
#include <cstdint>

class SettingsStore;

// The settings of one channel index: analog input c and digital output c.
struct ChannelConfig {
    QString inputName;
    QString unit;
    QString multiplier; // scales the readings; its value is LeadingNumber(multiplier)
    QString outputName;
};

struct ControllerEntry {
    QString ipAddress; // dotted IPv4 text, used unchanged as the destination
    QString displayName;
    std::array<ChannelConfig, 8> channels;
};

// The configured controllers, entries numbered from 1. The table has room for
// 256 entries; the setup dialog stops adding at MaxCount.
class ControllerBook
{
public:
    static constexpr int Capacity = 256;
    static constexpr int MaxCount = 255;
    static inline const QString DefaultName = QStringLiteral("Új Vezérlő");
    static inline const QString DefaultAddress = QStringLiteral("192.168.2.99");

    std::uint8_t count = 0;

    // Entry n, 1 to Capacity.
    ControllerEntry &entry(int n) { return m_entries.at(n - 1); }
    const ControllerEntry &entry(int n) const { return m_entries.at(n - 1); }

    // The number of the first entry with exactly this name, or 0.
    int find(const QString &displayName) const;
    // Removes entry n, moving the entries above it one number down.
    void remove(int n);

private:
    std::array<ControllerEntry, Capacity> m_entries;
};

// What the store keeps besides the book.
struct LoadedSettings {
    ControllerBook book;
    std::uint16_t refreshPeriodMs = 0;
    QString currentIp;
    std::int16_t storedPosition = 0;
};

namespace SettingsKeys {
inline const QString Application = QStringLiteral("Zomar");
inline const QString Section = QStringLiteral("Start");
// "IP 1", "NEV 12 8": each number appended as its SignedNumberText.
QString entryKey(const QString &base, int entry);
QString channelKey(const QString &base, int entry, int channelNumber);
} // namespace SettingsKeys

LoadedSettings LoadSettings(SettingsStore &store);
// Deletes the section and writes it anew in one commit; false when it could not be written.
bool SaveSettings(SettingsStore &store, const ControllerBook &book, const QString &currentIp,
                  std::uint16_t refreshPeriodMs, int selectedPosition);
