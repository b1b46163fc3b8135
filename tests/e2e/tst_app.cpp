#include "signalmask.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>

// The real program: a termination signal closes the window in order, so the book is saved.
class tst_App : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void terminationSavesTheBook_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("saveBlocked"); // how the save fails: one line on stderr and a failure status
        QTest::newRow("SIGTERM") << int(SIGTERM) << QString();
        QTest::newRow("SIGINT") << int(SIGINT) << QString();
        QTest::newRow("SIGTERM, the new file cannot be written") << int(SIGTERM) << "folder";
        // SIGXFSZ left at its default would end the program inside the save.
        QTest::newRow("SIGTERM, the file-size limit") << int(SIGTERM) << "file-size limit";
    }
    void terminationSavesTheBook()
    {
        QFETCH(int, signal);
        QFETCH(QString, saveBlocked);
        QTemporaryDir config;
        QDir().mkpath(config.filePath("Zomar"));
        // The book must stay on loopback: the real program asks its controller on the real network.
        const QByteArray book("[Start]\nVezSzam=1\nTimer=1234\nIPCim=127.0.0.2\nIP%201=127.0.0.2\nIPNEV%201=Kaz\xC3\xA1n\n");
        {
            QFile ini(config.filePath("Zomar/Zomar.ini"));
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write(book);
        }
        // A folder where the save writes its new file stops it, for root as well.
        if (saveBlocked == "folder")
            QVERIFY(QDir().mkpath(config.filePath("Zomar/Zomar.ini.new")));
        QProcess app;
        if (saveBlocked == "file-size limit") {
            // As prlimit --fsize does: files may grow to 200 bytes, and SIGXFSZ is at its default.
            app.setChildProcessModifier([] {
                const struct rlimit small { 200, 200 };
                ::setrlimit(RLIMIT_FSIZE, &small);
                ::signal(SIGXFSZ, SIG_DFL);
            });
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CONFIG_HOME", config.path());
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        app.setProcessEnvironment(environment);
        app.start(QStringLiteral(ZOMAR_BINARY), {});
        QVERIFY(app.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(catches(app.processId(), signal), 10000);
        ::kill(pid_t(app.processId()), signal);
        QVERIFY(app.waitForFinished(10000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        if (!saveBlocked.isEmpty()) {
            QCOMPARE(app.exitCode(), 1);
            const QByteArray said = app.readAllStandardError();
            QVERIFY2(said.contains("zomar: the settings were not saved to " + QFile::encodeName(config.filePath(
                                                                                     "Zomar/Zomar.ini"))),
                     said.constData());
            if (saveBlocked == "file-size limit")
                QVERIFY2(said.contains(std::strerror(EFBIG)), said.constData());
            QFile ini(config.filePath("Zomar/Zomar.ini"));
            QVERIFY(ini.open(QIODevice::ReadOnly));
            QCOMPARE(ini.readAll(), book);
            QStringList left = QDir(config.filePath("Zomar")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
            left.removeAll("Zomar.ini.new"); // the folder that blocks the save
            QCOMPARE(left, QStringList{"Zomar.ini"});
            return;
        }
        QCOMPARE(app.exitCode(), 0);

        QSettings saved(config.filePath("Zomar/Zomar.ini"), QSettings::IniFormat);
        QCOMPARE(saved.value("Start/VezSzam").toString(), QStringLiteral(" 1"));
        QCOMPARE(saved.value("Start/Timer").toString(), QStringLiteral(" 1234"));
        QCOMPARE(saved.value("Start/Aktual").toString(), QStringLiteral(" 0"));
        QCOMPARE(saved.value("Start/IPNEV 1").toString(), QStringLiteral("Kazán"));
        QCOMPARE(saved.value("Start/NEV 1 8").toString(), QStringLiteral("Üres"));
    }
};

QTEST_GUILESS_MAIN(tst_App)
#include "tst_app.moc"
