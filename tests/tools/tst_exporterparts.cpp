/*
 * Unit tests that call exporter functions directly, each driven by data rows: escaping of label
 * values and the text MetricsText writes, parsing of a targets file with its error messages, the
 * probe budget taken from the scrape-timeout header and --timeout, and the timeout each attempt
 * gets out of what is left of that budget.
 */
#include "budget.h"
#include "queue.h"
#include "targets.h"
#include "textformat.h"

#include <QTest>

using namespace Gateway;
using namespace Prometheus;

class tst_ExporterParts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void labelValuesAreEscaped_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("plain") << "Nyomas" << "Nyomas";
        QTest::newRow("Hungarian letters as they are") << QStringLiteral("Kazán őr Ű") << QStringLiteral("Kazán őr Ű");
        // Following the Prometheus text format, only backslash, double quote and line feed are
        // escaped; other characters pass unchanged.
        QTest::newRow("double quote") << "12\" pipe" << "12\\\" pipe";
        QTest::newRow("backslash") << "C:\\temp" << "C:\\\\temp";
        QTest::newRow("line feed") << "two\nlines" << "two\\nlines";
        // Three input characters become six: backslash, quote and line feed each gain a leading
        // backslash.
        QTest::newRow("all three in a row") << "\\\"\n" << "\\\\\\\"\\n";
        QTest::newRow("carriage return and tab stay") << "a\r\tb" << "a\r\tb";
    }
    void labelValuesAreEscaped()
    {
        QFETCH(QString, value);
        // The same escaping must appear in what MetricsText writes for one sample with one label.
        QTEST(escapeLabelValue(value), "escaped");
        MetricsText text;
        text.sample("m", {{"name", value}}, 1);
        QCOMPARE(QString::fromUtf8(text.bytes()), QStringLiteral("m{name=\"%1\"} 1\n").arg(escapeLabelValue(value)));
    }

    void targetsFile_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error"); // empty: parses
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("labels"); // of the first target, name=value joined by blanks
        // Comment lines, empty lines, leading blanks and a trailing comment are all skipped, and
        // labels keep their written order.
        QTest::newRow("comments, blanks, labels") << "# plant\n\n127.0.0.2 Kazán site=north rack=2\n  127.0.0.3 B # x\n"
                                                  << "" << QStringList{QStringLiteral("Kazán"), "B"} << "site=north rack=2";
        QTest::newRow("quoted name with blanks and escapes") << "127.0.0.2 \"Új \\\"Vezérlő\\\"\" a=\"x y\""
                                                            << "" << QStringList{QStringLiteral("Új \"Vezérlő\"")} << "a=x y";
        QTest::newRow("empty label value") << "127.0.0.2 A a=" << "" << QStringList{"A"} << "a=";
        QTest::newRow("no name") << "127.0.0.2" << "line 1: expected" << QStringList{} << "";
        QTest::newRow("no address") << "\nkazan A" << "line 2: 'kazan' is no address of four decimal numbers" << QStringList{} << "";
        QTest::newRow("address twice") << "127.0.0.2 A\n127.0.0.2 B" << "line 2: 127.0.0.2 is listed twice"
                                       << QStringList{} << "";
        QTest::newRow("label without =") << "127.0.0.2 A site" << "line 1: 'site' is no label=value" << QStringList{} << "";
        QTest::newRow("reserved label") << "127.0.0.2 A __x=1" << "line 1: '__x=1'" << QStringList{} << "";
        QTest::newRow("controller label") << "127.0.0.2 A controller=x" << "line 1: 'controller=x'" << QStringList{} << "";
        QTest::newRow("bad label name") << "127.0.0.2 A 1a=x" << "line 1: '1a=x'" << QStringList{} << "";
        QTest::newRow("open quote") << "127.0.0.2 \"A" << "line 1: unbalanced quote" << QStringList{} << "";
    }
    void targetsFile()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        QFETCH(QStringList, names);
        QFETCH(QString, labels);
        const LoadedTargets loaded = parseTargetsFile(text);
        // For error rows only the start of the message is fixed, so a message may go on to add
        // detail.
        QVERIFY2(error.isEmpty() ? loaded.set.has_value() : !loaded.set && loaded.error.startsWith(error),
                 qPrintable(loaded.error));
        if (!loaded.set)
            return;
        QStringList got, firstLabels;
        for (const Target &target : loaded.set->targets)
            got << target.name;
        QCOMPARE(got, names);
        // Labels of the first target as name=value in stored order.
        for (const auto &[name, value] : loaded.set->targets.first().labels)
            firstLabels << name + '=' + value;
        QCOMPARE(firstLabels.join(' '), labels);
    }

    void budget_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<int>("budgetMs"); // -1: refused
        // The offset expected is the smaller of 0.5 s and 10 %: 10 s loses 0.5 s to give 9500, 2 s
        // loses 0.2 s to give 1800; no header is treated as 10 s.
        QTest::newRow("no header: 10 s less 0.5 s") << "" << 0 << 9500;
        QTest::newRow("10 s less 0.5 s") << "10" << 0 << 9500;
        QTest::newRow("2 s less 10 %") << "2" << 0 << 1800;
        QTest::newRow("5 s: both offsets agree") << "5.000" << 0 << 4500;
        // limitMs 0 means no --timeout; any other value only ever lowers the budget.
        QTest::newRow("--timeout lowers") << "10" << 3000 << 3000;
        QTest::newRow("--timeout never raises") << "2" << 3000 << 1800;
        QTest::newRow("a day asked: the ceiling") << "86400" << 0 << ProbeBudgetCeilingMs;
        QTest::newRow("--timeout cannot lift the ceiling") << "86400" << 2 * ProbeBudgetCeilingMs << ProbeBudgetCeilingMs;
        // Refused headers give no value, which value_or turns into -1.
        QTest::newRow("zero refused") << "0" << 0 << -1;
        QTest::newRow("negative refused") << "-1" << 0 << -1;
        QTest::newRow("text refused") << "ten" << 0 << -1;
        QTest::newRow("NaN refused") << "nan" << 0 << -1;
    }
    void budget()
    {
        QFETCH(QString, header);
        QFETCH(int, limitMs);
        QFETCH(int, budgetMs);
        QCOMPARE(probeBudgetMs(header, limitMs).value_or(-1), budgetMs);
    }

    void attemptsShareWhatIsLeft_data()
    {
        QTest::addColumn<int>("remainingMs");
        QTest::addColumn<int>("exchangesLeft");
        QTest::addColumn<int>("retries");
        QTest::addColumn<double>("slowestReplyMs"); // -1: no reply seen yet
        QTest::addColumn<int>("attemptMs");
        // The expected share is what is left divided by the exchanges, plus one spare when retries
        // are allowed: 9500 / (4 + 1) = 1900, and 900 / 5 = 180.
        QTest::newRow("4 exchanges and a spare") << 9500 << 4 << 2 << -1.0 << 1900;
        QTest::newRow("1 s scrape: four 100 ms answers fit") << 900 << 4 << 2 << -1.0 << 180;
        QTest::newRow("more retries take no share") << 900 << 4 << 6 << -1.0 << 180;
        QTest::newRow("no retries, no spare") << 300 << 1 << 0 << -1.0 << 300;
        // Share 790 / 4 = 197.5, truncated to 197; four times the slowest reply, 400, is larger,
        // so the share stands.
        QTest::newRow("slow replies seen: the share") << 790 << 3 << 2 << 100.0 << 197;
        // Share 890 / 4 = 222.5, but four times 25 ms is 100, the smaller one.
        QTest::newRow("quick replies seen: four times the slowest") << 890 << 3 << 2 << 25.0 << 100;
        QTest::newRow("very quick replies seen: the floor") << 890 << 3 << 2 << 0.3 << MinAttemptMs;
        // A slowest reply of 300 ms exceeds the 180 ms share, so the row expects 1.5 × 300 = 450.
        QTest::newRow("known slower than the share: one and a half round trips") << 900 << 4 << 2 << 300.0 << 450;
        QTest::newRow("one and a half round trips, never beyond what is left") << 400 << 2 << 2 << 300.0 << 400;
        // 60 / 5 = 12 falls below the floor, so the floor is expected.
        QTest::newRow("small budget: the floor") << 60 << 4 << 2 << -1.0 << MinAttemptMs;
        QTest::newRow("the floor never beyond what is left") << 12 << 4 << 2 << -1.0 << 12;
        // A timeout of 0 is never given, even with nothing left.
        QTest::newRow("nothing left: 1 ms, never 0") << 0 << 2 << 2 << -1.0 << 1;
    }
    void attemptsShareWhatIsLeft()
    {
        QFETCH(int, remainingMs);
        QFETCH(int, exchangesLeft);
        QFETCH(int, retries);
        QFETCH(double, slowestReplyMs);
        QTEST(attemptTimeoutMs(remainingMs, exchangesLeft, retries, slowestReplyMs), "attemptMs");
    }
};

QTEST_GUILESS_MAIN(tst_ExporterParts)
#include "tst_exporterparts.moc"
