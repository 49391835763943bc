// Tests of IsNewVersion: numbers compared after the dots are removed, and texts that are no number.
#include "compat/qt_compat.h"
#include "release/version_compare.h"

#include <QTest>

// Checks both outcomes of IsNewVersion: the answer it gives for pairs of texts it can read, and
// the exception it throws for the others. Qt Test calls a test slot once for each row of the slot
// with the same name plus _data, and QFETCH picks up the row's columns by name, so the names given
// to addColumn and QFETCH must agree. The rows share no state, so their order does not matter.
class TestVersionCompare : public QObject {
    Q_OBJECT
private slots:
    void comparesNumbersWithoutDots_data();
    void comparesNumbersWithoutDots();
    void rejectsTextsThatAreNoNumber_data();
    void rejectsTextsThatAreNoNumber();
};

void TestVersionCompare::comparesNumbersWithoutDots_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("newer");

    // The published table of the rule.
    QTest::newRow("1.0 < 1.1") << "1.0"
                               << "1.1" << true;
    QTest::newRow("1.0 = 1.0") << "1.0"
                               << "1.0" << false;
    // The numbers are 11 and 10; an older server version is a plain false, not an error.
    QTest::newRow("1.1 > 1.0, never a downgrade") << "1.1"
                                                  << "1.0" << false;
    QTest::newRow("1.9 vs 1.10: 19 < 110") << "1.9"
                                           << "1.10" << true;
    QTest::newRow("1.10 vs 2.0: 110 > 20") << "1.10"
                                           << "2.0" << false;
    QTest::newRow("1.0 vs 1.0.1: 10 < 101") << "1.0"
                                            << "1.0.1" << true;
    // Removing dots pads nothing, so 1.9.9 becomes 199 and counts as newer than 20 although its
    // first part is lower.
    QTest::newRow("2.0 vs 1.9.9: 20 < 199") << "2.0"
                                            << "1.9.9" << true;

    // Blanks, signs and the ends of the 32-bit range.
    QTest::newRow("leading spaces") << "  1.0"
                                    << " 1.1" << true;
    QTest::newRow("plus sign") << "+1.0"
                               << "1.1" << true;
    // The sign survives the removal of the dots: -1.0 becomes -10, which is below 0.
    QTest::newRow("negative local") << "-1.0"
                                    << "0" << true;
    // Leading, doubled and trailing dots vanish alike, which leaves 10 < 11.
    QTest::newRow("dots only between digits removed") << "..1..0.."
                                                      << "11" << true;
    QTest::newRow("leading zeros") << "01.0"
                                   << "1.1" << true;
    // Without dots these are 2147483646 and 2147483647, the two highest int32 values, so the range
    // applies to the digits left over and not to the text as written.
    QTest::newRow("int32 max") << "214748364.6"
                               << "2147.483647" << true;
    QTest::newRow("int32 min") << "-2147483648"
                               << "-2147483647" << true;
    QTest::newRow("equal at max") << "2147483647"
                                  << "2147483647" << false;
}

void TestVersionCompare::comparesNumbersWithoutDots()
{
    QFETCH(QString, local);
    QFETCH(QString, server);
    QFETCH(bool, newer);
    QCOMPARE(IsNewVersion(local, server), newer);
}

void TestVersionCompare::rejectsTextsThatAreNoNumber_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("server");

    QTest::newRow("letter in server") << "1.0"
                                      << "1.0a";
    QTest::newRow("letter in local") << "v1.0"
                                     << "1.1";
    QTest::newRow("empty local") << ""
                                 << "1.1";
    QTest::newRow("empty server") << "1.0"
                                  << "";
    QTest::newRow("only dots") << "..."
                               << "1.1";
    QTest::newRow("only a sign") << "-"
                                 << "1.1";
    // A sign counts only in front of the digits; this text must not be read as 1 or as 11.
    QTest::newRow("sign after blank and digits") << "1.0"
                                                 << "1-1";
    QTest::newRow("trailing space") << "1.0 "
                                    << "1.1";
    QTest::newRow("tab is not a blank here") << "\t1.0"
                                             << "1.1";
    // One more than the highest int32 value, 2147483647.
    QTest::newRow("above int32") << "1.0"
                                 << "2147483648";
    QTest::newRow("below int32") << "-2147483649"
                                 << "1.0";
    // This number does not fit 64 bits either, so parsing into a wider integer first must not let
    // a wrapped value through.
    QTest::newRow("far above int32") << "1.0"
                                     << "99999999999999999999";
    QTest::newRow("hexadecimal") << "1.0"
                                 << "$10";
    QTest::newRow("two signs") << "--1"
                               << "1.1";
    QTest::newRow("fullwidth digits") << QString::fromUtf8("\xef\xbc\x91.0") << "1.1";
}

void TestVersionCompare::rejectsTextsThatAreNoNumber()
{
    QFETCH(QString, local);
    QFETCH(QString, server);
    // The macro evaluates its expression, so IsNewVersion runs once here and again below. Both
    // checks pass on the same input only if the thrown object can be caught under either type.
    QVERIFY_THROWS_EXCEPTION(VersionError, IsNewVersion(local, server));
    // The failure is one the update's failure guard catches.
    QVERIFY_THROWS_EXCEPTION(Exception, IsNewVersion(local, server));
}

QTEST_GUILESS_MAIN(TestVersionCompare)
#include "tst_version_compare.moc"
