#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

// What every party of the benchmark shares: clocks, process figures, the
// key=value result line and the simulator's fixed reading.
namespace Bench {

// Every analog input of the simulator reads this, so a genuine pair is one
// that leaves all eight readings at it. Its low byte 0xAA, taken for a
// high-bits reply, gives other bits than its high part 1: a torn pair shows.
inline constexpr int SimReading = 0x1AA;
inline const QString SimHost = QStringLiteral("127.0.0.2");

std::int64_t nowNs(); // CLOCK_MONOTONIC, comparable across processes
double cpuSeconds();  // user + system time of this process
long rssKib();        // VmRSS
long peakRssKib();    // VmHWM
long heapBytes();     // bytes in use by malloc

// The q-quantile (0..1) of the samples, by nearest rank; 0 for none.
double quantile(std::vector<std::int64_t> samples, double q);

// "--key value" pairs and bare "--flag"s.
class Args
{
public:
    Args(int argc, char *argv[]);
    QString value(const QString &key, const QString &fallback = {}) const { return m_values.value(key, fallback); }
    double number(const QString &key, double fallback = 0) const;
    bool has(const QString &key) const { return m_values.contains(key); }

private:
    QMap<QString, QString> m_values;
};

// One line "RESULT k=v k=v ..." on stdout, read back by the driver.
class Result
{
public:
    Result &add(const QString &key, double value);
    Result &add(const QString &key, const QString &value);
    void print() const;
    static QMap<QString, QString> parse(const QByteArray &output);

private:
    QStringList m_fields;
};

// The genuine pairs of one polling run, as both pollers report them: the time
// between consecutive pairs, CPU time, and memory at a marked pair and at the end.
class PairLog
{
public:
    // Room for the samples is taken now, so that it does not show as growth later.
    PairLog(long pairs, long mark, double seconds);
    void begin();
    // One more genuine pair; true once the run has its number of pairs.
    bool add();
    std::size_t count() const { return m_times.size(); }
    std::int64_t lastPairNs() const { return m_last; }
    // pairs, seconds, rate, median_us, p99_us, cpu_s, cpu_us_per_pair and the memory
    // figures, with the run taken to end at endNs.
    Result result(std::int64_t endNs) const;

private:
    struct Memory {
        long rssKib = 0;
        long heapBytes = 0;
    };
    std::vector<std::int64_t> m_times;
    long m_pairs = 0;
    long m_mark = 0;
    std::int64_t m_start = 0;
    std::int64_t m_last = 0;
    double m_cpu0 = 0;
    Memory m_atMark;
};

} // namespace Bench
