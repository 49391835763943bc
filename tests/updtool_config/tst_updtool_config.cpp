// Tests of `updtool config`: the real tool run on program folders, its output and exit codes.
#include "compat/qt_compat.h"
#include "fixtures/updtool_run.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Runs the built updtool with its config command on throwaway program folders and checks exit
// code, standard output and standard error. The data rows pair the bytes of an upconfig.ini with
// the exact text expected, so the main test only writes the file, runs the tool and compares. The
// other two tests cover a folder or file that is not there and the command line itself. The one
// temporary folder is shared, and each case works in its own subfolder, so the tests need no
// order.
class TestUpdtoolConfig : public QObject {
    Q_OBJECT
private slots:
    void printsTheConfiguration_data();
    void printsTheConfiguration();
    void missingIniIsAnError();
    void usage();

private:
    QTemporaryDir m_dir;
};

void TestUpdtoolConfig::printsTheConfiguration_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QByteArray>("expected");

    // With nothing to read the tool still exits 0 and prints all seven lines.
    QTest::newRow("empty file, every default")
        << QByteArray()
        << QByteArray("FLocalVer=1.0\nFServerPath=UPDATE/1.0\nFVerFile=Ver.INI\n"
                      "FListFile=UPDATE.XML\nFExeName=\nFDatabase=main.dat\nFDataVer=0\n");
    QTest::newRow("GBK file, Chinese title printed as UTF-8")
        << (QByteArray("[UPDATE]\r\nVER=1.2\r\nPATH=2024\r\nFilever=Ver2\r\nFileXML=list\r\n"
                       "[COMMON]\r\nExename=")
               + QStringEncoder("GBK").encode(QString::fromUtf8("智能升级系统"))
               + "\r\nDatabase=data.mdb\r\nDataVer=0x10\r\n")
        << QByteArray("FLocalVer=1.2\nFServerPath=UPDATE/2024\nFVerFile=Ver2.INI\n"
                      "FListFile=list.XML\nFExeName=")
            + QString::fromUtf8("智能升级系统").toUtf8() + "\nFDatabase=data.mdb\nFDataVer=16\n";
    // The section is in lower case here and is found all the same. DataVer=-1 has all bits set,
    // and its low 8 bits are 0xFF, so 255 is printed.
    QTest::newRow("UTF-8 file, DataVer low 8 bits")
        << (QByteArray("[common]\nExename=") + QString::fromUtf8("进销存").toUtf8()
               + "\nDataVer=-1\n")
        << QByteArray("FLocalVer=1.0\nFServerPath=UPDATE/1.0\nFVerFile=Ver.INI\n"
                      "FListFile=UPDATE.XML\nFExeName=")
            + QString::fromUtf8("进销存").toUtf8() + "\nFDatabase=main.dat\nFDataVer=255\n";
}

void TestUpdtoolConfig::printsTheConfiguration()
{
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, expected);
    // The row's name makes the folder name, so no row finds the file of another.
    const QString folder = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(folder));
    QFile f(folder + "/upconfig.ini");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(ini);
    // Closed before the tool starts, so the buffered bytes are on disk when the other process
    // reads them.
    f.close();

    const UpdtoolRun r = runUpdtool({ "config", folder });
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, expected);
    QCOMPARE(r.err, QByteArray());
    // The stand-by text makes a vanished file fail in the empty row too, where an empty result
    // would compare equal.
    QCOMPARE(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<gone>"), ini); // untouched
}

void TestUpdtoolConfig::missingIniIsAnError()
{
    const QString folder = m_dir.filePath("no-ini");
    QVERIFY(QDir().mkpath(folder));
    const UpdtoolRun r = runUpdtool({ "config", folder });
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QByteArray());
    QVERIFY2(r.err.contains("upconfig.ini"), r.err.constData());
    // Reading the configuration must not create the file it failed to find.
    QVERIFY(!QFile::exists(folder + "/upconfig.ini"));

    const UpdtoolRun missingFolder = runUpdtool({ "config", m_dir.filePath("does-not-exist") });
    QCOMPARE(missingFolder.exitCode, 1);
}

void TestUpdtoolConfig::usage()
{
    const UpdtoolRun help = runUpdtool({ "config", "--help" });
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.startsWith("usage: updtool config PROGRAM_DIR"));

    const UpdtoolRun none = runUpdtool({ "config" });
    QCOMPARE(none.exitCode, 2);
    QVERIFY(none.err.contains("updtool config"));

    const UpdtoolRun overview = runUpdtool({ "--help" });
    QVERIFY(overview.out.contains("config"));
}

QTEST_GUILESS_MAIN(TestUpdtoolConfig)
#include "tst_updtool_config.moc"
