#pragma once

#include "targets.h"

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace Modbus {

inline constexpr int HighestUnit = 247;

struct BuiltUnits;

// Which controller each unit id of each listening port serves. The ports
// count in the order of --modbus.listen-address: the targets' positions 1 to
// 247 are units 1 to 247 of the first port, 248 to 494 of the second, and so
// on; modbus.unit (and modbus.port) in a targets line place one explicitly.
class UnitMap
{
public:
    // The target's address, or empty when nothing answers there.
    QString addressOf(quint16 port, int unit) const { return m_units.value(key(port, unit)); }
    int size() const { return int(m_units.size()); }
    int unplaced() const { return m_unplaced; }

private:
    friend BuiltUnits buildUnits(const Gateway::TargetSet &targets, const QList<quint16> &ports);
    static quint32 key(quint16 port, int unit) { return quint32(port) << 8 | quint32(unit & 0xff); }
    QHash<quint32, QString> m_units;
    int m_unplaced = 0; // targets beyond the default units of every port, without modbus.unit
};

struct BuiltUnits {
    std::optional<UnitMap> map;
    QString error; // one line naming both targets of a clash
};

// ports: each listening port once, first the one that serves modbus.unit without modbus.port.
BuiltUnits buildUnits(const Gateway::TargetSet &targets, const QList<quint16> &ports);

} // namespace Modbus
