// watch: a reading pair every interval, each as a line on standard output and in the CSV file.
#include "clisession.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <cmath>
#include <cstdio>

namespace Cli {

namespace {

// A file that only ever holds complete lines: a line is written in one piece
// and flushed, and a write that fails is cut back off.
class LineFile
{
public:
    bool open(const QString &path)
    {
        m_file.setFileName(path);
        return m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
    }
    bool isOpen() const { return m_file.isOpen(); }
    QString error() const { return m_file.errorString(); }

    bool write(const QString &line)
    {
        const QByteArray bytes = line.toUtf8();
        const qint64 before = m_file.pos();
        if (m_file.write(bytes) == bytes.size() && m_file.flush())
            return true;
        m_file.resize(before);
        m_file.seek(before);
        return false;
    }

private:
    QFile m_file;
};

} // namespace

int Session::watch()
{
    LineFile csv;
    if (!m_run.csvPath.isEmpty()) {
        if (!csv.open(m_run.csvPath) || !csv.write(csvHeader(m_channels)))
            return fail(FileError, QStringLiteral("cannot write %1: %2").arg(m_run.csvPath, csv.error()));
    }
    if (!m_run.json)
        print(csvHeader(m_channels));

    Summary summary;
    int status = Success;
    const auto intervalNs = qint64(std::llround(m_run.intervalSeconds * 1e9));
    QElapsedTimer clock;
    clock.start();
    for (int poll = 1; m_run.count == 0 || poll <= m_run.count; ++poll) {
        std::uint8_t outputs = 0;
        Readings readings{};
        const int result = readingPair(outputs, readings);
        if (result == Interrupted)
            break;
        if (result == Success) {
            ++summary.pairs;
            const QDateTime time = QDateTime::currentDateTime();
            const QString line = csvLine(time, readings, m_channels);
            print(m_run.json ? jsonLine(readingsJson(m_host, time, outputs, readings, m_channels)) : line);
            if (csv.isOpen() && !csv.write(line)) {
                status = fail(FileError, QStringLiteral("cannot write %1: %2").arg(m_run.csvPath, csv.error()));
                break;
            }
        } else {
            // The error line is out already; a gap in the readings does not end the watch.
            ++summary.unanswered;
            status = result;
        }
        if (poll == m_run.count)
            break;
        // Fixed rate: the next slot of the interval grid, skipping those already missed.
        const qint64 elapsed = clock.nsecsElapsed();
        const qint64 next = intervalNs > 0 ? (elapsed / intervalNs + 1) * intervalNs : elapsed;
        if (!m_link->waitUntil(QDeadlineTimer(std::chrono::nanoseconds(next - elapsed), Qt::PreciseTimer)))
            break;
    }
    summary.lost = m_link->lostExchanges();
    summary.rereads = m_rereads;
    summary.roundTripsMs = m_link->roundTripsMs();
    const QString text = m_run.json ? jsonLine(summaryJson(summary)) : summaryText(summary);
    std::fputs(qUtf8Printable(text), stderr);
    return status;
}

} // namespace Cli
