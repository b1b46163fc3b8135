/*
 * Data-driven tests fix the text formats and rounding rules of the number helpers:
 * SignedNumberText, GeneralNumberText, LeadingNumber, RoundHalfEven and RoundToRange. Each *_data
 * slot adds one row per case, with the input and the expected result. The slot of the same name
 * then fetches that row and compares.
 */
#include "protocol/numbers.h"

#include <QTest>
#include <cfloat>

class tst_Numbers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void signedNumberText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        // SignedNumberText puts a blank in the sign place for any non-negative value and a minus
        // for a negative one. It drops the zero before the point.
        QTest::newRow("zero") << 0.0 << " 0";
        QTest::newRow("positive gets a blank") << 3.0 << " 3";
        QTest::newRow("negative gets a minus") << -3.0 << "-3";
        QTest::newRow("half: no zero before the point") << 0.5 << " .5";
        QTest::newRow("negative half") << -0.5 << "-.5";
        QTest::newRow("period 2500 ms in seconds") << 2.5 << " 2.5";
        QTest::newRow("stored period") << 2000.0 << " 2000";
        QTest::newRow("small fraction stays fixed") << 0.0001 << " .0001";
        // Fixed notation holds down to .0001 and up to 15 integer digits. Past that the text takes
        // an exponent with a sign and at least two digits, such as E-05 and E+15.
        QTest::newRow("smaller one takes an exponent") << 0.00001 << " 1E-05";
        QTest::newRow("15 digits stay fixed") << 123456789012345.0 << " 123456789012345";
        QTest::newRow("1E+15") << 1e15 << " 1E+15";
        QTest::newRow("large with mantissa") << 1.5e20 << " 1.5E+20";
        // In binary, 0.1 + 0.2 is a little above 0.3. Cut to 15 significant digits it reads .3.
        QTest::newRow("rounded to 15 digits") << 0.1 + 0.2 << " .3";
        QTest::newRow("largest double") << DBL_MAX << " 1.79769313486232E+308";
        // Negative zero prints like zero, with the blank rather than a minus.
        QTest::newRow("negative zero") << -0.0 << " 0";
    }
    void signedNumberText()
    {
        QFETCH(double, value);
        QTEST(SignedNumberText(value), "text");
    }

    void generalNumberText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("point");
        QTest::addColumn<QString>("text");
        // Unlike SignedNumberText, GeneralNumberText keeps the zero before the separator and adds
        // no sign blank.
        QTest::newRow("scaled reading, point") << 5.12 << "." << "5.12";
        QTest::newRow("scaled reading, comma") << 5.12 << "," << "5,12";
        QTest::newRow("zero before the separator") << 0.5 << "." << "0.5";
        QTest::newRow("whole number, no group separator") << 1023000.0 << "," << "1023000";
        QTest::newRow("negative") << -10.23 << "." << "-10.23";
        QTest::newRow("zero") << 0.0 << "," << "0";
        // The binary product 1023 * 0.01 is not exactly 10.23, yet the text shows no trailing
        // noise digits.
        QTest::newRow("binary fraction noise removed") << 1023 * 0.01 << "." << "10.23";
    }
    void generalNumberText()
    {
        QFETCH(double, value);
        QFETCH(QString, point);
        // Only the first character of the point column is passed on.
        QTEST(GeneralNumberText(value, point.at(0)), "text");
    }

    void leadingNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        // LeadingNumber parses the longest numeric prefix. It allows leading blanks, one sign,
        // digits, one point, and an exponent only when a digit follows the E.
        QTest::newRow("plain") << "60" << 60.0;
        QTest::newRow("leading blank") << " 3" << 3.0;
        QTest::newRow("point fraction") << ".5" << 0.5;
        QTest::newRow("blank and point") << " .5" << 0.5;
        QTest::newRow("negative") << "-1" << -1.0;
        QTest::newRow("explicit plus") << "+5" << 5.0;
        QTest::newRow("exponent") << "1e2" << 100.0;
        QTest::newRow("negative exponent") << "2.5E-1" << 0.25;
        // A bare "3e" leaves the exponent out, so the value stays 3.
        QTest::newRow("incomplete exponent") << "3e" << 3.0;
        QTest::newRow("digits then letters") << "12abc" << 12.0;
        // Text with no digits at all yields 0, and so does a lone sign.
        QTest::newRow("letters only") << "abc" << 0.0;
        QTest::newRow("empty") << "" << 0.0;
        QTest::newRow("comma stops") << "2,5" << 2.0;
        QTest::newRow("second point stops") << "1.2.3" << 1.2;
        QTest::newRow("sign alone") << "-" << 0.0;
        QTest::newRow("blank inside stops") << "1 2" << 1.0;
        // Overflow is held to ±DBL_MAX rather than infinity. Underflow gives 0.
        QTest::newRow("overflow held to the largest double") << "1e999" << DBL_MAX;
        QTest::newRow("negative overflow") << "-1e999" << -DBL_MAX;
        QTest::newRow("underflow") << "1e-999" << 0.0;
    }
    void leadingNumber()
    {
        QFETCH(QString, text);
        QTEST(LeadingNumber(text), "value");
    }

    void roundHalfEven_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("rounded");
        // A tie goes to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. A value that is not a
        // tie rounds to the nearest whole number.
        QTest::newRow("2.5 goes down") << 2.5 << 2.0;
        QTest::newRow("3.5 goes up") << 3.5 << 4.0;
        QTest::newRow("-2.5") << -2.5 << -2.0;
        QTest::newRow("0.5") << 0.5 << 0.0;
        QTest::newRow("2.6") << 2.6 << 3.0;
    }
    void roundHalfEven()
    {
        QFETCH(double, value);
        QTEST(RoundHalfEven(value), "rounded");
    }

    void roundToRange()
    {
        // 255.5 rounds half-even up to 256, and the range then clamps it to 255.
        QCOMPARE(RoundToRange(255.5, 0, 255), 255);
        QCOMPARE(RoundToRange(300, 0, 255), 255);
        QCOMPARE(RoundToRange(-4, 0, 255), 0);
        QCOMPARE(RoundToRange(DBL_MAX, -32768, 32767), 32767);
        // 2500.5 is a tie, so it goes to the even 2500.
        QCOMPARE(RoundToRange(2500.5, 0, 60000), 2500);
    }
};

QTEST_GUILESS_MAIN(tst_Numbers)
#include "tst_numbers.moc"
