// The toolkit's floor: a minimal Qt Widgets program. "window" shows a window
// of a given size, empty or with a few labels; "poll" is a poller with eight labels updated per
// pair, reading the simulator the way the client does.
#include "benchcommon.h"
#include "firstpaint.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>
#include <QWidget>
#include <array>
#include <cstdio>

using namespace Bench;

namespace {

int showWindow(const Args &args)
{
    QWidget window;
    window.resize(int(args.number("width", 515)), int(args.number("height", 480)));
    // With labels the first paint draws text, and so starts the font system.
    auto *grid = new QGridLayout(&window);
    for (int i = 0; i < int(args.number("labels", 0)); ++i)
        grid->addWidget(new QLabel(QStringLiteral("%1").arg(i * 1.25), &window), i / 4, i % 4);
    FirstPaint paint(&window, [](std::int64_t at) {
        Result().add("paint_ns", double(at)).add("rss_kib", double(rssKib())).print();
        QApplication::exit(0);
    });
    window.show();
    QTimer::singleShot(10000, qApp, [] { QApplication::exit(1); });
    return QApplication::exec();
}

class Poller : public QWidget
{
public:
    explicit Poller(const Args &args)
        : m_sim(args.value("host", SimHost)), m_port(quint16(args.number("port"))),
          m_pairs(long(args.number("pairs", 1e9))), m_mark(long(args.number("mark", 0)))
    {
        auto *grid = new QGridLayout(this);
        for (int i = 0; i < 8; ++i) {
            m_labels[i] = new QLabel(QStringLiteral("0"), this);
            grid->addWidget(m_labels[i], i / 4, i % 4);
        }
        m_socket.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, &Poller::read);
        connect(&m_timer, &QTimer::timeout, this, &Poller::query);
        m_periodMs = int(args.number("period-ms", 0));
        m_seconds = args.number("seconds", 60);
        m_times.resize(std::size_t(std::min(double(m_pairs), m_seconds * 20000)));
        m_times.clear();
    }

    void start()
    {
        if (!QHostAddress(m_sim).isLoopback()) {
            std::fprintf(stderr, "zomar-bench-qtmin: the simulator must be on 127.0.0.0/8\n");
            QApplication::exit(2);
            return;
        }
        m_cpu0 = cpuSeconds();
        m_start = m_last = nowNs();
        if (m_periodMs > 0)
            m_timer.start(m_periodMs);
        else
            query();
        QTimer::singleShot(int(m_seconds * 1000), this, &Poller::finish);
    }

private:
    void query()
    {
        const char letter = m_complete ? 'E' : 'A';
        m_lastLetter = letter;
        m_socket.writeDatagram(QByteArray("ZOM") + letter + QByteArray("\0xxx", 4), QHostAddress(m_sim), m_port);
    }

    void read()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QByteArray reply = m_socket.receiveDatagram().data();
            if (reply.size() != 8)
                continue;
            if (m_lastLetter == 'E') {
                for (int i = 0; i < 8; ++i)
                    m_readings[i] = (reply[i] & 3) * 256;
                m_complete = false;
                query();
            } else {
                bool genuine = true;
                for (int i = 0; i < 8; ++i) {
                    m_readings[i] += std::uint8_t(reply[i]);
                    m_labels[i]->setText(QString::number(m_readings[i] * 0.01));
                    genuine = genuine && m_readings[i] == SimReading;
                }
                m_complete = true;
                if (genuine)
                    completed();
            }
        }
    }

    void completed()
    {
        const std::int64_t now = nowNs();
        m_times.push_back(now - m_last);
        m_last = now;
        if (long(m_times.size()) == m_mark) {
            m_markRss = rssKib();
            m_markHeap = heapBytes();
        }
        if (long(m_times.size()) >= m_pairs)
            finish();
        else if (m_periodMs <= 0)
            query();
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        const double cpu = cpuSeconds() - m_cpu0;
        const double seconds = double(m_last - m_start) / 1e9;
        const double pairs = double(m_times.size());
        const long endRss = rssKib();
        const long endHeap = heapBytes();
        const long peakRss = peakRssKib();
        Result()
            .add("pairs", pairs)
            .add("seconds", seconds)
            .add("rate", pairs / seconds)
            .add("median_us", quantile(m_times, 0.5) / 1e3)
            .add("p99_us", quantile(m_times, 0.99) / 1e3)
            .add("cpu_s", cpu)
            .add("cpu_us_per_pair", pairs > 0 ? cpu * 1e6 / pairs : 0)
            .add("mark_rss_kib", double(m_markRss))
            .add("mark_heap", double(m_markHeap))
            .add("end_rss_kib", double(endRss))
            .add("end_heap", double(endHeap))
            .add("peak_rss_kib", double(peakRss))
            .print();
        QApplication::exit(0);
    }

    QString m_sim;
    quint16 m_port;
    long m_pairs;
    long m_mark;
    int m_periodMs = 0;
    double m_seconds = 60;
    std::array<QLabel *, 8> m_labels{};
    std::array<int, 8> m_readings{};
    QUdpSocket m_socket;
    QTimer m_timer;
    char m_lastLetter = 'E';
    bool m_complete = true;
    bool m_finished = false;
    std::vector<std::int64_t> m_times;
    std::int64_t m_start = 0;
    std::int64_t m_last = 0;
    double m_cpu0 = 0;
    long m_markRss = 0;
    long m_markHeap = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const Args args(argc, argv);
    if (args.value("mode") == QLatin1String("window"))
        return showWindow(args);
    Poller poller(args);
    poller.show();
    QTimer::singleShot(0, &poller, &Poller::start);
    return QApplication::exec();
}
