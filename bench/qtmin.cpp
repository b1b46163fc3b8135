// The toolkit's floor: a minimal Qt Widgets program. "window" shows a window
// of a given size, empty or with a few labels, optionally beside a bound UDP socket as the poller's;
// "poll" is a poller with eight labels updated per pair, reading the simulator the way the client does.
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
#include <memory>

using namespace Bench;

namespace {

// Measures a plain window's first paint. FirstPaint's callback prints the time it is handed as
// paint_ns, along with the resident size, and then ends the loop with 0. If no paint comes, a
// 10-second single shot ends the loop with 1.
int showWindow(const Args &args)
{
    QWidget window;
    window.resize(int(args.number("width", 515)), int(args.number("height", 480)));
    // With labels the first paint draws text, and so starts the font system.
    auto *grid = new QGridLayout(&window);
    // The labels run four to a row: label i sits at row i/4, column i%4 and shows i*1.25, so label
    // 5 is at row 1, column 1 and reads 6.25.
    for (int i = 0; i < int(args.number("labels", 0)); ++i)
        grid->addWidget(new QLabel(QStringLiteral("%1").arg(i * 1.25), &window), i / 4, i % 4);
    // --socket 1: bound as the poller binds its socket before it shows its window.
    std::unique_ptr<QUdpSocket> socket;
    if (args.number("socket", 0) != 0) {
        socket = std::make_unique<QUdpSocket>();
        socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    }
    FirstPaint paint(&window, [](std::int64_t at) {
        Result().add("paint_ns", double(at)).add("rss_kib", double(rssKib())).print();
        QApplication::exit(0);
    });
    window.show();
    QTimer::singleShot(10000, qApp, [] { QApplication::exit(1); });
    return QApplication::exec();
}

// Runs pairs of queries against the simulator. An 'E' query's reply sets each reading's high part,
// then an 'A' query's reply adds the low byte and updates the labels.
class Poller : public QWidget
{
public:
    // m_log is built from m_seconds, which is declared before it and so is already set. Without
    // --period-ms the poller runs free, one pair straight after another.
    explicit Poller(const Args &args)
        : m_sim(args.value("host", SimHost)), m_port(quint16(args.number("port"))),
          m_periodMs(int(args.number("period-ms", 0))), m_seconds(args.number("seconds", 60)),
          m_log(long(args.number("pairs", 1e9)), long(args.number("mark", 0)), m_seconds)
    {
        auto *grid = new QGridLayout(this);
        for (int i = 0; i < 8; ++i) {
            m_labels[i] = new QLabel(QStringLiteral("0"), this);
            grid->addWidget(m_labels[i], i / 4, i % 4);
        }
        m_socket.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, &Poller::read);
        connect(&m_timer, &QTimer::timeout, this, &Poller::query);
    }

    void start()
    {
        // A host name rather than a dotted address gives a null QHostAddress, which fails this
        // check too and exits with 2.
        if (!QHostAddress(m_sim).isLoopback()) {
            std::fprintf(stderr, "zomar-bench-qtmin: the simulator must be on 127.0.0.0/8\n");
            QApplication::exit(2);
            return;
        }
        m_log.begin();
        // With a period, the timer sends each pair's first query. Without one, the first query
        // goes out now and completed sends each next one.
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
        // The datagram is eight bytes: the three-letter tag, the letter, then four fixed bytes.
        m_socket.writeDatagram(QByteArray("ZOM") + letter + QByteArray("\0xxx", 4), QHostAddress(m_sim), m_port);
    }

    void read()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QByteArray reply = m_socket.receiveDatagram().data();
            if (reply.size() != 8)
                continue;
            if (m_lastLetter == 'E') {
                // Only the two low bits of each byte count, as a multiple of 256: a byte of 6
                // gives 2 * 256 = 512.
                for (int i = 0; i < 8; ++i)
                    m_readings[i] = (reply[i] & 3) * 256;
                m_complete = false;
                query();
            } else {
                bool genuine = true;
                for (int i = 0; i < 8; ++i) {
                    // Continuing that example, a byte of 44 makes 556, which the label shows as
                    // 5.56.
                    m_readings[i] += std::uint8_t(reply[i]);
                    m_labels[i]->setText(QString::number(m_readings[i] * 0.01));
                    genuine = genuine && m_readings[i] == SimReading;
                }
                m_complete = true;
                // A pair is logged only when all eight readings equal SimReading. Otherwise
                // nothing is logged, and without a period no next query is sent.
                if (genuine)
                    completed();
            }
        }
    }

    void completed()
    {
        if (m_log.add())
            finish();
        else if (m_periodMs <= 0)
            query();
    }

    void finish()
    {
        // Both the deadline and the log's pair limit reach here; only the first of them prints a
        // result.
        if (m_finished)
            return;
        m_finished = true;
        m_log.result(m_log.lastPairNs()).print();
        QApplication::exit(0);
    }

    QString m_sim;
    quint16 m_port;
    int m_periodMs = 0;
    double m_seconds = 60;
    PairLog m_log;
    std::array<QLabel *, 8> m_labels{};
    std::array<int, 8> m_readings{};
    QUdpSocket m_socket;
    QTimer m_timer;
    char m_lastLetter = 'E';
    bool m_complete = true;
    bool m_finished = false;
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
