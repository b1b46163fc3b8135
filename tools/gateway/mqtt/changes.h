#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace Mqtt {

// What one reading brought, as far as it got.
struct Snapshot {
    std::optional<std::array<int, 8>> raw;
    std::optional<std::uint8_t> outputs;
    std::optional<QString> firmware; // with type
    QString type;
};

// What was last published for one controller.
struct Published {
    std::array<std::optional<int>, 8> raw{};
    std::optional<std::uint8_t> outputs;
    std::optional<QString> firmware;
    std::optional<QString> type;
    std::optional<qint64> fullAtMs; // when everything was last sent
};

// What to publish now: inputs and outputs bit by bit (bit n: channel n).
struct Due {
    std::uint8_t inputs = 0;
    std::uint8_t outputs = 0;
    bool outputMask = false;
    bool firmware = false;
    bool type = false;
    bool full = false;
    bool any() const { return inputs || outputs || outputMask || firmware || type; }
};

// An input is due when its raw value moved more than its deadband (0: any change)
// from the value last published; outputs, firmware and type on any change; and
// everything the snapshot holds when nothing was sent in full for refreshMs or force says so.
Due dueChanges(const Published &published, const Snapshot &snapshot, const std::array<int, 8> &deadbands,
               qint64 nowMs, qint64 refreshMs, bool force = false);
// Records what publishing due sent.
void markPublished(Published &published, const Snapshot &snapshot, const Due &due, qint64 nowMs);

// Consecutive failed readings decide the retained availability: online after a
// good reading, offline after offlineAfter failed ones in a row.
class Availability
{
public:
    explicit Availability(int offlineAfter) : m_offlineAfter(offlineAfter) {}
    // The new state when this reading changes it.
    std::optional<bool> reading(bool good);
    std::optional<bool> state() const { return m_state; }

private:
    int m_offlineAfter = 3;
    int m_failures = 0;
    std::optional<bool> m_state;
};

} // namespace Mqtt
