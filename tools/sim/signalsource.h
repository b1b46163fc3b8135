#pragma once

#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <optional>

class QRandomGenerator;

// Where one simulated analog input takes its value from. Times in ms, values in converter steps.
struct SignalSource {
    enum class Kind { Constant, Sine, Ramp, Walk, Loop };

    Kind kind = Kind::Constant;
    double value = 512;      // constant value, sine offset, start of a walk
    double amplitude = 400;  // sine
    double periodMs = 10000; // sine, ramp
    double phaseMs = 0;      // sine, ramp: shifts the wave in time
    double low = 0;          // ramp, walk
    double high = 1023;      // ramp, walk
    double step = 20;        // walk: largest change per sample
    double output = 0;       // loop: the digital output that drives the input
    double on = 1023;        // loop: value while that output is on
    double off = 0;          // loop: value while it is off

    // The reading (0 to 1023) at nowMs; a walk takes one random step per call.
    int sample(qint64 nowMs, std::uint8_t outputs, QRandomGenerator &rng);

private:
    std::optional<double> m_walkAt;
};

// "sine,period=10,amp=400,offset=500" (periods and phases in seconds); a plain
// number is a constant. On failure: nullopt and a one-line reason in *error.
std::optional<SignalSource> parseSignalSource(const QString &text, QString *error);
