/*
 * Places every target at a unit id of a listening port, or returns an error line so the core can
 * reject the whole set. A target with modbus.unit takes that unit on its modbus.port, or on the
 * first port when none is given. The rest take the unit given by their position in the list, and
 * those beyond every port's 247 units are only counted as unplaced.
 */
#include "units.h"

namespace Modbus {

BuiltUnits buildUnits(const Gateway::TargetSet &targets, const QList<quint16> &ports)
{
    UnitMap map;
    // With no listening port the map is empty, and no target counts as unplaced.
    if (ports.isEmpty())
        return BuiltUnits{map, {}};
    QHash<quint32, qsizetype> placedBy; // the position of the target at each unit
    for (qsizetype i = 0; i < targets.targets.size(); ++i) {
        const Gateway::Target &target = targets.targets[i];
        const Gateway::TargetSettings &settings = target.settings;
        quint16 port = ports.first();
        int unit = 0;
        if (settings.modbusPort && !settings.modbusUnit)
            return BuiltUnits{std::nullopt, QStringLiteral("%1: modbus.port needs modbus.unit").arg(target.address)};
        if (settings.modbusUnit) {
            unit = *settings.modbusUnit;
            if (settings.modbusPort) {
                port = *settings.modbusPort;
                if (!ports.contains(port))
                    return BuiltUnits{std::nullopt, QStringLiteral("%1: modbus.port=%2 is no Modbus listening port")
                                                        .arg(target.address).arg(port)};
            }
        } else if (i / HighestUnit < ports.size()) {
            port = ports[i / HighestUnit];
            unit = int(i % HighestUnit) + 1;
        } else {
            ++map.m_unplaced;
            continue;
        }
        const quint32 key = UnitMap::key(port, unit);
        // The first target placed at a unit keeps it. A second one fails the whole build, and the
        // error names both and whether each came by modbus.unit or by position.
        if (const auto other = placedBy.constFind(key); other != placedBy.cend()) {
            const auto how = [&](qsizetype position) {
                return targets.targets[position].settings.modbusUnit ? QStringLiteral("modbus.unit")
                                                                     : QStringLiteral("its position");
            };
            return BuiltUnits{std::nullopt, QStringLiteral("%1 (by %2) and %3 (by %4) both have Modbus unit %5 on port %6")
                                                .arg(targets.targets[*other].address, how(*other), target.address, how(i))
                                                .arg(unit).arg(port)};
        }
        placedBy.insert(key, i);
        map.m_units.insert(key, target.address);
    }
    return BuiltUnits{map, {}};
}

} // namespace Modbus
