#pragma once

#include "signalsource.h"

#include <QByteArray>
#include <QHostAddress>
#include <QRandomGenerator>
#include <array>
#include <optional>

namespace Protocol {
struct Command;
}

// Faults put into the replies on demand; probabilities from 0 to 1.
struct SimFaults {
    double drop = 0;           // the reply is lost
    double truncate = 0;       // the reply loses its last byte (7 bytes)
    double oversize = 0;       // the reply gains a zero byte (9 bytes)
    double wrongType = 0;      // a version reply carries the type code "XX"
    qint64 silentAfterMs = -1; // from then on nothing is answered; -1: never
};

struct SimControllerConfig {
    QHostAddress address;
    QByteArray firmware = "105"; // bytes 4 to 6 of the version reply
    QByteArray typeCode = "AD";
    std::array<SignalSource, 8> inputs;
    qint64 restartDelayMs = 2000;
    SimFaults faults;
    quint32 seed = 1;
};

// One simulated controller, without sockets: a datagram and the time since the
// simulation started go in, zero or one reply comes out.
//
// The two halves of a reading come from one sample: the high-bits query takes a
// sample and holds it, and low-byte queries answer from the held sample until the
// next high-bits query. The protocol has no sequence numbers, so one case still
// tears: a late high-bits reply that the client pairs with the low-byte answer to a
// newer high-bits query (or a low-byte query with no high-bits query since start or
// restart, which takes a fresh sample).
class SimController
{
public:
    explicit SimController(SimControllerConfig config);

    std::optional<QByteArray> handle(const QByteArray &datagram, qint64 nowMs);

    const QHostAddress &address() const { return m_config.address; }
    std::uint8_t outputs() const { return m_outputs; }
    void setOutputs(std::uint8_t outputs) { m_outputs = outputs; }
    std::uint8_t digitalInputs() const { return m_digitalInputs; }
    void setDigitalInputs(std::uint8_t inputs) { m_digitalInputs = inputs; }
    // The readings of the latest sample (zeros before the first).
    const std::array<int, 8> &sample() const { return m_sample; }
    void setInput(int channel, const SignalSource &source) { m_config.inputs.at(channel) = source; }
    // Restarts and address changes keep the controller quiet until then.
    qint64 silentUntilMs() const { return m_silentUntilMs; }

private:
    std::optional<QByteArray> answer(const Protocol::Command &command, qint64 nowMs);
    std::optional<QByteArray> withFaults(QByteArray reply, bool isVersionReply);
    void takeSample(qint64 nowMs);
    void restart(qint64 nowMs);
    bool chance(double probability);

    SimControllerConfig m_config;
    QRandomGenerator m_rng;
    std::uint8_t m_outputs = 0;
    std::uint8_t m_digitalInputs = 0;
    std::array<int, 8> m_sample{};
    bool m_sampleHeld = false;
    qint64 m_silentUntilMs = 0;
};
