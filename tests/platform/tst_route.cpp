/*
 * Checks the three steps that choose a relay path. viaArgument reads --via from the command line,
 * namedRelay prefers that value over the Relay::ViaVariable environment variable, and standInRelay
 * offers a relay only when the UDP port is already held. Every case either is table-driven or puts
 * back the environment and ports it touches, so the cases do not depend on their order.
 */
#include "platform/ports.h"
#include "platform/route.h"
#include "protocol/relayframes.h"

#include <QFile>
#include <QHostAddress>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

// How the window and zomar-cli choose between UDP and the gateway's relay.
class tst_Route : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void viaArgument_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("via"); // "-" for not given
        QTest::addColumn<QString>("error");
        // Every malformed --via gives this same message: a missing value at the end, an empty
        // value after a space, or an empty value after '='.
        const QString needs = QStringLiteral("--via needs the path of the gateway's relay");
        QTest::newRow("nothing") << QStringList{"zomar"} << "-" << "";
        // Unknown options are skipped, not rejected, and this includes Qt's single-dash ones and
        // their values.
        QTest::newRow("Qt's own options are left alone") << QStringList{"zomar", "-style", "fusion", "--other"}
                                                         << "-" << "";
        QTest::newRow("--via PATH") << QStringList{"zomar", "--via", "/run/zomar/relay"} << "/run/zomar/relay" << "";
        QTest::newRow("--via=PATH among others") << QStringList{"zomar", "-style", "fusion", "--via=/tmp/r"} << "/tmp/r"
                                                  << "";
        QTest::newRow("--via last, no value") << QStringList{"zomar", "--via"} << "-" << needs;
        QTest::newRow("--via with an empty value") << QStringList{"zomar", "--via", ""} << "-" << needs;
        QTest::newRow("--via= empty") << QStringList{"zomar", "--via="} << "-" << needs;
        // A second --via is an error even when both values are usable, and no value is returned
        // then.
        QTest::newRow("twice") << QStringList{"zomar", "--via", "/a", "--via=/b"} << "-"
                               << "--via is given more than once";
        // The first element is always taken as the program name, so a lone --via there is ignored.
        QTest::newRow("the program's name is no option") << QStringList{"--via"} << "-" << "";
    }
    void viaArgument()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, via);
        QFETCH(QString, error);
        QString said;
        // said is compared on the good rows too, so viaArgument must leave it empty when it finds
        // no fault.
        const std::optional<QString> found = ::viaArgument(arguments, &said);
        QCOMPARE(said, error);
        // value_or turns an empty optional into the same "-" that the table uses for not given.
        QCOMPARE(found.value_or(QStringLiteral("-")), via);
    }

    void optionBeforeEnvironment()
    {
        const QByteArray before = qgetenv(Relay::ViaVariable);
        // The guard runs even when a QCOMPARE returns early. qgetenv gives an empty value for an
        // unset variable, so a variable that was unset comes back set but empty.
        const auto restore = qScopeGuard([&] { qputenv(Relay::ViaVariable, before); });
        qputenv(Relay::ViaVariable, "/from/environment");
        QCOMPARE(namedRelay(std::nullopt), QStringLiteral("/from/environment"));
        QCOMPARE(namedRelay(QStringLiteral("/from/option")), QStringLiteral("/from/option"));
        // An empty variable counts the same as an absent one: both give an empty path, so the
        // option's absence is not filled from the environment.
        qputenv(Relay::ViaVariable, "");
        QCOMPARE(namedRelay(std::nullopt), QString());
        qunsetenv(Relay::ViaVariable);
        QCOMPARE(namedRelay(std::nullopt), QString());
    }

    void relayStandsInOnlyForATakenPort_data()
    {
        QTest::addColumn<bool>("relayExists");
        QTest::addColumn<bool>("portTaken");
        QTest::newRow("no relay, port free") << false << false;
        QTest::newRow("no relay, port taken") << false << true;
        QTest::newRow("relay, port free") << true << false;
        QTest::newRow("relay, port taken") << true << true;
    }
    void relayStandsInOnlyForATakenPort()
    {
        QFETCH(bool, relayExists);
        QFETCH(bool, portTaken);
        // Only an empty file is created, so standInRelay is checked on the path existing and not
        // on its content.
        QTemporaryDir dir;
        const QString relay = dir.filePath("relay");
        if (relayExists) {
            QFile file(relay);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QUdpSocket holder;
        // Binding with DontShareAddress holds the port for the whole standInRelay call, which is
        // what taken means here.
        const quint16 port = freeUdpPort();
        if (portTaken)
            QVERIFY(holder.bind(QHostAddress(QHostAddress::AnyIPv4), port, QAbstractSocket::DontShareAddress));
        QString why;
        const QString chosen = standInRelay(port, relay, &why);
        QCOMPARE(chosen, relayExists && portTaken ? relay : QString());
        QCOMPARE(why.isEmpty(), chosen.isEmpty());
        // The port is left as it was found: free again when it was free.
        if (!portTaken) {
            // A fresh exclusive bind shows that standInRelay's own look at the port did not leave
            // it bound.
            QUdpSocket after;
            QVERIFY(after.bind(QHostAddress(QHostAddress::AnyIPv4), port, QAbstractSocket::DontShareAddress));
        }
    }
};

QTEST_GUILESS_MAIN(tst_Route)
#include "tst_route.moc"
