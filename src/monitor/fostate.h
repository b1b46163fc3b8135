#pragma once

#include "book/controllerbook.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>

// The shared state of the main window, named as the handlers know it.
struct FoState {
    // What the type and the firmware read as while no identification reply is known.
    static inline const QString UnknownTypeCode = QStringLiteral("??");
    static inline const QString UnknownFirmwareText = QStringLiteral("???");

    ControllerBook book;
    QString currentIp;   // destination of every command
    QString currentName; // display name of the current controller
    std::uint16_t refreshPeriodMs = 0;

    QByteArray lastCommand; // the command most recently sent, by anybody
    bool versionReplyPending = false;
    bool bitReplyPending = false;
    bool analogCycleComplete = true; // true: the next refresh sends the high-bits query
    QString firmwareText;
    QString typeCode;
    std::array<std::int16_t, 8> analogReadings{};
    std::uint8_t outputMask = 0;
};
