/*
 * Measuring tools shared by every benchmark party: monotonic and CPU clocks, Linux /proc and glibc
 * malloc figures, a nearest-rank quantile, command-line parsing, and the RESULT line a child
 * prints and the driver parses back. PairLog ties them together for one polling run: begin()
 * starts the clocks, add() takes one interval per genuine pair plus a memory snapshot at the
 * marked pair, and result() turns the intervals into a Result.
 */
#include "benchcommon.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <sys/resource.h>

namespace Bench {

std::int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

static long statusKib(const char *field)
{
    // Matches a line such as "VmRSS:   1234 kB" by its prefix and takes the first word after it,
    // 1234. An unreadable file or a missing field gives -1.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name(field);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

long rssKib() { return statusKib("VmRSS:"); }
long peakRssKib() { return statusKib("VmHWM:"); }

long heapBytes()
{
    // uordblks counts bytes handed out from the malloc arenas and hblkhd the bytes in separately
    // mapped large blocks, so their sum is the heap in use.
    const struct mallinfo2 info = mallinfo2();
    return long(info.uordblks + info.hblkhd);
}

double quantile(std::vector<std::int64_t> samples, double q)
{
    if (samples.empty())
        return 0;
    const double n = double(samples.size());
    // Nearest rank: ceil(q·n) − 1, kept between 0 and n − 1. With 200 samples, q = 0.99 gives 198
    // − 1 = 197, the 198th smallest. q = 1 gives the largest and q = 0 the smallest. The samples
    // are a copy, so nth_element reorders only them.
    const std::size_t rank = std::min(samples.size() - 1, std::size_t(std::max(1.0, std::ceil(q * n))) - 1);
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(rank), samples.end());
    return double(samples[rank]);
}

Args::Args(int argc, char *argv[])
{
    // Only a token starting with "--" opens a key. A following token without "--" is its value and
    // is consumed, so "--seconds 10 --quick" gives seconds=10 and quick with an empty value. A
    // repeated key keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (!arg.startsWith(QLatin1String("--")))
            continue;
        const bool hasValue = i + 1 < argc && !QByteArray(argv[i + 1]).startsWith("--");
        m_values.insert(arg.mid(2), hasValue ? QString::fromLocal8Bit(argv[++i]) : QString());
    }
}

double Args::number(const QString &key, double fallback) const
{
    bool ok = false;
    const double v = m_values.value(key).toDouble(&ok);
    return ok ? v : fallback;
}

Result &Result::add(const QString &key, double value)
{
    m_fields.append(key + '=' + QString::number(value, 'g', 12));
    return *this;
}

Result &Result::add(const QString &key, const QString &value)
{
    m_fields.append(key + '=' + value);
    return *this;
}

void Result::print() const
{
    // Flushed at once, because stdout to a pipe is fully buffered and the driver reads it only
    // after the child ends.
    std::printf("RESULT %s\n", qPrintable(m_fields.join(' ')));
    std::fflush(stdout);
}

QMap<QString, QString> Result::parse(const QByteArray &output)
{
    QMap<QString, QString> values;
    for (const QByteArray &line : output.split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        // The 7 bytes of "RESULT " are dropped and fields split on single spaces, so a value must
        // hold none. A field with no '=' or an empty key is skipped.
        for (const QByteArray &field : line.mid(7).split(' ')) {
            const qsizetype eq = field.indexOf('=');
            if (eq > 0)
                values.insert(QString::fromUtf8(field.left(eq)), QString::fromUtf8(field.mid(eq + 1)));
        }
    }
    return values;
}

PairLog::PairLog(long pairs, long mark, double seconds) : m_pairs(pairs), m_mark(mark)
{
    // resize allocates the room and clear keeps it as capacity, so push_back in add() does not
    // allocate mid-run. The room is min(pairs, seconds × 20000): 60 s with a huge pair count gives
    // 1 200 000 entries.
    m_times.resize(std::size_t(std::min(double(pairs), seconds * 20000)));
    m_times.clear();
}

void PairLog::begin()
{
    m_cpu0 = cpuSeconds();
    m_start = m_last = nowNs();
}

bool PairLog::add()
{
    const std::int64_t now = nowNs();
    m_times.push_back(now - m_last);
    m_last = now;
    // With mark 0 the snapshot is never taken, because the size is at least 1 here, and the mark
    // figures stay 0.
    if (long(m_times.size()) == m_mark)
        m_atMark = {rssKib(), heapBytes()};
    return long(m_times.size()) >= m_pairs;
}

Result PairLog::result(std::int64_t endNs) const
{
    const double cpu = cpuSeconds() - m_cpu0;
    const double seconds = double(endNs - m_start) / 1e9;
    const double pairs = double(m_times.size());
    // Before the quantiles: their copies of the samples would count as the poller's memory.
    const Memory end{rssKib(), heapBytes()};
    const long peakRss = peakRssKib();
    return Result()
        .add("pairs", pairs)
        .add("seconds", seconds)
        .add("rate", pairs / seconds)
        .add("median_us", quantile(m_times, 0.5) / 1e3)
        .add("p99_us", quantile(m_times, 0.99) / 1e3)
        .add("cpu_s", cpu)
        .add("cpu_us_per_pair", pairs > 0 ? cpu * 1e6 / pairs : 0)
        .add("mark_rss_kib", double(m_atMark.rssKib))
        .add("mark_heap", double(m_atMark.heapBytes))
        .add("end_rss_kib", double(end.rssKib))
        .add("end_heap", double(end.heapBytes))
        .add("peak_rss_kib", double(peakRss));
}

} // namespace Bench
