/*
 * Decides which parts of one controller's fresh snapshot must be published, then records what went
 * out. dueChanges compares the snapshot with the Published record and the refresh clock. The
 * caller publishes what the returned Due names and passes that same Due to markPublished, which
 * copies only those parts into the record. Availability turns a run of good or failed readings
 * into online or offline transitions.
 */
#include "changes.h"

#include <cstdlib>

namespace Mqtt {

Due dueChanges(const Published &published, const Snapshot &snapshot, const std::array<int, 8> &deadbands,
               qint64 nowMs, qint64 refreshMs, bool force)
{
    Due due;
    // A first round (no fullAtMs yet) or an elapsed refresh makes everything due; e.g. refreshMs
    // 60000, last full at 1000, now 61000: due.
    due.full = force || !published.fullAtMs || nowMs - *published.fullAtMs >= refreshMs;
    if (snapshot.raw) {
        for (size_t i = 0; i < 8; ++i) {
            const std::optional<int> &last = published.raw[i];
            if (due.full || !last || std::abs((*snapshot.raw)[i] - *last) > deadbands[i])
                due.inputs |= std::uint8_t(1u << i);
        }
    }
    if (snapshot.outputs) {
        // With no mask published yet, every bit counts as changed.
        const std::uint8_t changed = published.outputs ? std::uint8_t(*snapshot.outputs ^ *published.outputs) : 0xFF;
        due.outputs = due.full ? 0xFF : changed;
        due.outputMask = due.outputs != 0;
    }
    if (snapshot.firmware) {
        due.firmware = due.full || published.firmware != snapshot.firmware;
        due.type = due.full || published.type != snapshot.type;
    }
    return due;
}

void markPublished(Published &published, const Snapshot &snapshot, const Due &due, qint64 nowMs)
{
    for (size_t i = 0; i < 8; ++i)
        if (due.inputs & (1u << i))
            published.raw[i] = (*snapshot.raw)[i];
    if (due.outputMask)
        published.outputs = snapshot.outputs;
    if (due.firmware)
        published.firmware = snapshot.firmware;
    if (due.type)
        published.type = snapshot.type;
    // A full round counts only when it carried a whole reading; a failed one leaves the next reading due in full.
    if (due.full && snapshot.raw && snapshot.outputs && snapshot.firmware)
        published.fullAtMs = nowMs;
}

std::optional<bool> Availability::reading(bool good)
{
    if (good) {
        m_failures = 0;
    } else if (++m_failures < m_offlineAfter) {
        return std::nullopt; // a lost reading or two is no outage
    }
    // Only transitions come back: with offlineAfter 3, failures one and two return early, the
    // third turns online into offline, and later ones find the state unchanged.
    if (m_state == good)
        return std::nullopt;
    m_state = good;
    return good;
}

} // namespace Mqtt
