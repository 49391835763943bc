// Tests of the profile-file reader (Windows lookup rules, encodings, the 2047-byte cut) and the
// writer (one line changed, every other byte kept, refused writes leave the file alone).
#include "compat/qt_compat.h"
#include "fixtures/test_files.h"
#include "io/profile_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "platform/platform.h"

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {

// GBK bytes from a converter other than the one under test where there is one (Qt's); the
// Windows Qt has none, and the system's converter stands in.
QByteArray gbk(const QString& text)
{
    // A Qt build without this codec gives an invalid encoder, so isValid() picks the branch. Where
    // Qt has the codec, the expected bytes don't depend on the code under test.
    QStringEncoder encoder("GBK");
    if (encoder.isValid())
        return encoder.encode(text);
    // A failed conversion becomes empty bytes here, so pass only text that GBK can hold.
    return QByteArray::fromStdString(platform::utf16ToGbk(text.toStdU16String()).value_or(""));
}

// The reverse of gbk(), with the same choice of converter. It turns raw GBK bytes into the name a
// row asks for.
QString fromGbk(const QByteArray& bytes)
{
    QStringDecoder decoder("GBK");
    if (decoder.isValid())
        return decoder.decode(bytes);
    // The view is built with an explicit size, so a NUL among the bytes would not end it early.
    return QString::fromStdU16String(
        platform::gbkToUtf16(std::string_view(bytes.constData(), std::size_t(bytes.size())))
            .value_or(u""));
}

// Builds a UTF-16 file image: the byte order mark first, then two bytes for each code unit. '['
// (0x005B) becomes 5B 00 in little-endian order and 00 5B in big-endian order. Expected results
// built with it therefore contain the mark too, so a row also checks that a write keeps it.
QByteArray utf16(const QString& text, bool littleEndian)
{
    QByteArray out(littleEndian ? "\xFF\xFE" : "\xFE\xFF", 2);
    // A QChar is one UTF-16 code unit, so a surrogate pair passes through as two units in their
    // own order.
    for (QChar c : text) {
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        out += littleEndian ? lo : hi;
        out += littleEndian ? hi : lo;
    }
    return out;
}

// Stands for "no such key" in the expected column, since a plain QString there could not tell an
// absent key from one that is present but empty. No row may use this text as a real value.
const QString kMissing = QStringLiteral("<missing>");

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot whose name ends in
// _data supplies the rows for the slot of the same name without the ending. The reading and
// withString() tests work on bytes in memory; the others use files on disk.
class TestProfileFile : public QObject {
    Q_OBJECT
private slots:
    void readsByTheWindowsRules_data();
    void readsByTheWindowsRules();
    void cutsLongValuesAtWholeCharacters_data();
    void cutsLongValuesAtWholeCharacters();
    void tellsTheEncoding_data();
    void tellsTheEncoding();
    void loadsFromDisk();
    void missingFileReadsAsEmpty();
    void folderIsNotAProfile();

    void writesOnlyTheLineItSets_data();
    void writesOnlyTheLineItSets();
    void refusesWhatCannotBeStored_data();
    void refusesWhatCannotBeStored();
    void writeStringReplacesTheFile();
    void writeStringKeepsPermissions();
    void writeStringKeepsOwner();
    void refusesReadOnlyFile();
    void readOnlyFolder_data();
    void readOnlyFolder();
    void neverCreatesAMissingFile();
    void writeSeesChangesMadeByOthers();
    void memoryProfileRefusesWrites();

private:
    // One folder serves the whole run and is deleted with the object. Tests share it, so each uses
    // its own file name; none.ini and absent.ini in particular must not be created by any other
    // test.
    QTemporaryDir m_dir;
};

// Each row gives raw file bytes, the names to look up and the text expected back. The rows are
// independent, so a new rule needs only a new row.
void TestProfileFile::readsByTheWindowsRules_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected"); // kMissing: the key is not found

    const QByteArray basic = "[UPDATE]\r\nVER=1.0\r\nPATH=2024\r\n[COMMON]\r\nExename=App\r\n";
    QTest::newRow("plain") << basic << "UPDATE"
                           << "PATH"
                           << "2024";
    QTest::newRow("second section") << basic << "COMMON"
                                    << "Exename"
                                    << "App";
    QTest::newRow("names ignore case") << basic << "update"
                                       << "ver"
                                       << "1.0";
    // Spaces around the names asked for are dropped. The next row sets the limit: a tab there
    // stays part of the name, so "VER\t" finds nothing, although tabs around names in the file are
    // trimmed.
    QTest::newRow("wanted names lose spaces") << basic << "  UPDATE "
                                              << " VER  "
                                              << "1.0";
    QTest::newRow("wanted names keep tabs") << basic << "UPDATE"
                                            << "VER\t" << kMissing;
    QTest::newRow("missing key") << basic << "UPDATE"
                                 << "Filever" << kMissing;
    QTest::newRow("missing section") << basic << "NONE"
                                     << "VER" << kMissing;
    QTest::newRow("key of another section") << basic << "COMMON"
                                            << "VER" << kMissing;
    // A byte order mark inside the file is part of the name it stands before, in UTF-8 as in
    // GBK: the key is the second line's either way (a write that turns a GBK file into UTF-8
    // must not move it).
    QTest::newRow("mark inside a UTF-8 file") << QByteArray("[a]\n\xEF\xBB\xBFk=1\nk=2\n") << "a"
                                              << "k"
                                              << "2";
    // The bytes B0 A1 are one GBK character but cannot start a UTF-8 sequence, so they make the
    // whole file GBK. Without them this file would repeat the UTF-8 row above.
    QTest::newRow("mark inside a GBK file")
        << QByteArray("[a]\n\xEF\xBB\xBFk=1\nk=2\xB0\xA1\n") << "a"
        << "k"
        << "2啊";

    // A file marked as UTF-8 that holds bytes UTF-8 does not allow: each bad or cut-off sequence
    // reads as replacement characters, also at the end of a value, never as nothing.
    QTest::newRow("UTF-8 mark, GBK bytes in a value")
        << QByteArray("\xEF\xBB\xBF[a]\nk=\xD6\xC7x\n") << "a"
        << "k" << QStringLiteral("\uFFFD\uFFFDx");
    // E4 B8 are the first two bytes of a three-byte character that the line break cuts short. Each
    // of them gives one replacement character, and the line break must still end the value.
    QTest::newRow("UTF-8 mark, a character cut off at the value's end")
        << QByteArray("\xEF\xBB\xBF[a]\nk=a\xE4\xB8\nj=2\n") << "a"
        << "k" << QStringLiteral("a\uFFFD\uFFFD");

    // Blanks are dropped before the bracket, inside the brackets, and around both the key and the
    // value. The vertical tab after VER counts as a blank as well.
    QTest::newRow("names and values trimmed")
        << QByteArray(" \t[ UPDATE ]\n \t VER \v = \t 1.0 \t \n") << "UPDATE"
        << "VER"
        << "1.0";
    QTest::newRow("inner blanks kept") << QByteArray("[a]\nk = x  y \n") << "a"
                                       << "k"
                                       << "x  y";
    // A key with nothing after the equals sign is found and gives an empty string, so the caller's
    // default must not be used. The next row says the same of a value made of blanks alone.
    QTest::newRow("present but empty") << QByteArray("[a]\nk=\n") << "a"
                                       << "k"
                                       << "";
    QTest::newRow("present, blanks only") << QByteArray("[a]\nk=  \t\n") << "a"
                                          << "k"
                                          << "";

    QTest::newRow("double quotes stripped") << QByteArray("[a]\nk=\"1.0\"\n") << "a"
                                            << "k"
                                            << "1.0";
    QTest::newRow("single quotes stripped") << QByteArray("[a]\nk='1.0'\n") << "a"
                                            << "k"
                                            << "1.0";
    // Blanks are trimmed before the quotes are taken off and not again afterwards, which makes
    // quotes the way to keep blanks at the ends of a value.
    QTest::newRow("quoted blanks kept") << QByteArray("[a]\nk=\" x \"\n") << "a"
                                        << "k"
                                        << " x ";
    // Only one pair is removed: ''x'' gives 'x', not x.
    QTest::newRow("only the outer pair") << QByteArray("[a]\nk=''x''\n") << "a"
                                         << "k"
                                         << "'x'";
    QTest::newRow("mismatched quotes kept") << QByteArray("[a]\nk=\"x'\n") << "a"
                                            << "k"
                                            << "\"x'";
    // A lone quote is both the first and the last character of the value, yet it is not a pair.
    // Stripping needs at least two characters.
    QTest::newRow("one quote kept") << QByteArray("[a]\nk=\"\n") << "a"
                                    << "k"
                                    << "\"";
    QTest::newRow("empty quotes") << QByteArray("[a]\nk=\"\"\n") << "a"
                                  << "k"
                                  << "";
    QTest::newRow("quotes inside kept") << QByteArray("[a]\nk=x\"y\"\n") << "a"
                                        << "k"
                                        << "x\"y\"";

    // A semicolon makes a comment when it is the first character after any leading blanks, so the
    // line "  ;k=2" is skipped too and the third line supplies the value.
    QTest::newRow("comment line skipped") << QByteArray("[a]\n;k=1\n  ;k=2\nk=3\n") << "a"
                                          << "k"
                                          << "3";
    // Asking for the name ";k" itself must not reach the comment line, even though its text would
    // match.
    QTest::newRow("comment never matched") << QByteArray("[a]\n;k=1\n") << "a"
                                           << ";k" << kMissing;
    // After the equals sign a semicolon is plain text, so the value runs to the end of the line.
    QTest::newRow("no end-of-line comments") << QByteArray("[a]\nk=v ;x\n") << "a"
                                             << "k"
                                             << "v ;x";
    QTest::newRow("hash is no comment") << QByteArray("[a]\n#k=v\n") << "a"
                                        << "#k"
                                        << "v";
    QTest::newRow("semicolon in section name literal") << QByteArray("[a;b]\nk=v\n") << "a;b"
                                                       << "k"
                                                       << "v";

    QTest::newRow("first duplicate key wins") << QByteArray("[a]\nk=1\nK=2\n") << "a"
                                              << "k"
                                              << "1";
    QTest::newRow("first duplicate section wins") << QByteArray("[a]\nk=1\n[A]\nk=2\n") << "a"
                                                  << "k"
                                                  << "1";
    // The search ends with the first section of that name. Here j stands only in the second [a],
    // so it is not found, and the writer has to insert into the first copy for its value to be
    // readable.
    QTest::newRow("later copy of a section not searched")
        << QByteArray("[a]\nk=1\n[b]\n[a]\nj=2\n") << "a"
        << "j" << kMissing;

    // An empty section name does not mean the lines above the first header. It matches only a
    // header written as [], as the next row shows.
    QTest::newRow("text before any section unreadable") << QByteArray("k=1\n[a]\n") << ""
                                                        << "k" << kMissing;
    QTest::newRow("empty section name") << QByteArray("[]\nk=1\n") << ""
                                        << "k"
                                        << "1";
    QTest::newRow("name ends at first bracket") << QByteArray("[a]b]\nk=1\n") << "a"
                                                << "k"
                                                << "1";
    QTest::newRow("text after bracket ignored") << QByteArray("[a] x=9\nk=1\n") << "a"
                                                << "k"
                                                << "1";
    // With no closing bracket the name runs to the end of the line and is then trimmed, so "[a "
    // opens section a.
    QTest::newRow("missing closing bracket") << QByteArray("[a \nk=1\n") << "a"
                                             << "k"
                                             << "1";
    // The bare line "k" is passed over instead of being taken as an empty value, so the search
    // goes on to k=2.
    QTest::newRow("line without equals is no key") << QByteArray("[a]\nk\nk=2\n") << "a"
                                                   << "k"
                                                   << "2";
    QTest::newRow("empty key name") << QByteArray("[a]\n=v\n") << "a"
                                    << ""
                                    << "v";
    QTest::newRow("value holds equals") << QByteArray("[a]\nk=x=y\n") << "a"
                                        << "k"
                                        << "x=y";

    QTest::newRow("CR only") << QByteArray("[a]\rj=1\rk=2\r") << "a"
                             << "k"
                             << "2";
    QTest::newRow("LF only") << QByteArray("[a]\nj=1\nk=2") << "a"
                             << "k"
                             << "2";
    // The k=0 in section x must not be returned, so the lone CR after [a] has to count as a line
    // break. The empty lines are harmless, and the last line needs no break.
    QTest::newRow("CRLF, LF and CR mixed") << QByteArray("[x]\r\nk=0\n[a]\rj=1\r\n\n\r\nk=2") << "a"
                                           << "k"
                                           << "2";
    // The length is passed because QByteArray would otherwise stop at the NUL: 4 bytes for
    // "[a]\n", 4 for "k=ab", 1 for the NUL and 3 for "cd\n" make 12.
    QTest::newRow("NUL ends a value") << QByteArray("[a]\nk=ab\0cd\n", 12) << "a"
                                      << "k"
                                      << "ab";
    // A NUL ends only the value it stands in. The lines after it are still searched.
    QTest::newRow("NUL elsewhere harmless") << QByteArray("[a]\nj=\0\0\nk=2\n", 14) << "a"
                                            << "k"
                                            << "2";

    const QString chinese = QString::fromUtf8("智能升级");
    QTest::newRow("GBK value") << (QByteArray("[COMMON]\r\nExename=") + gbk(chinese) + "\r\n")
                               << "COMMON"
                               << "Exename" << chinese;
    // No mark is needed for UTF-8: the bytes alone have to tell it from GBK.
    QTest::newRow("UTF-8 value") << (QByteArray("[COMMON]\nExename=") + chinese.toUtf8() + "\n")
                                 << "COMMON"
                                 << "Exename" << chinese;
    // The mark must be taken off before lines are read. Left in place it would stand before the
    // first bracket, and the line would no longer look like a header.
    QTest::newRow("UTF-8 byte order mark before the first section")
        << (QByteArray("\xEF\xBB\xBF[COMMON]\nExename=") + chinese.toUtf8() + "\n") << "COMMON"
        << "Exename" << chinese;
    QTest::newRow("GBK section and key names")
        << (QByteArray("[") + gbk(QString::fromUtf8("节")) + "]\n" + gbk(chinese) + "=1\n")
        << QString::fromUtf8("节") << chinese << "1";
    // 0x81 0x5D is one GBK character whose second byte is ']'.
    const QString withBracketByte = fromGbk(QByteArray("\x81\x5D"));
    // The header holds the bytes 5B 81 5D 5D. A search for ']' byte by byte would stop at the
    // second half of the character and cut the name to 81, so brackets have to be looked for in
    // whole characters.
    QTest::newRow("GBK trail byte is no bracket")
        << QByteArray("[\x81\x5D]\nk=1\n") << withBracketByte << "k"
        << "1";
    QTest::newRow("UTF-16LE file")
        << utf16(QString::fromUtf8("[COMMON]\r\nExename=智能升级\r\n"), true) << "COMMON"
        << "Exename" << chinese;
    QTest::newRow("UTF-16BE file")
        << utf16(QString::fromUtf8("[COMMON]\r\nExename=智能升级\r\n"), false) << "common"
        << "exename" << chinese;
    // C3 84 is the UTF-8 form of Ä, and the row asks for ä, so ignoring case has to reach beyond
    // the ASCII letters.
    QTest::newRow("non-ASCII names ignore case")
        << QByteArray("[\xC3\x84rger]\nk=1\n") << QString::fromUtf8("ärGER") << "K"
        << "1";
}

void TestProfileFile::readsByTheWindowsRules()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    // fromData() reads the bytes without a file, so these rows depend on neither the disk nor its
    // permissions.
    const ProfileFile profile = ProfileFile::fromData(file);
    const std::optional<QString> v = profile.value(section, key);
    QCOMPARE(v.value_or(kMissing), expected);
    // readString() must agree with value(): the default appears only when the key is not found. A
    // key that is present but empty gives "" here, not DEF.
    QCOMPARE(profile.readString(section, key, QStringLiteral("DEF")),
        expected == kMissing ? QStringLiteral("DEF") : expected);
}

// The limit of 2047 counts bytes in the file's own encoding, not characters, so the same text can
// be cut at different places in GBK and in UTF-8.
void TestProfileFile::cutsLongValuesAtWholeCharacters_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("expected");

    const QString a3000(3000, QLatin1Char('a'));
    QTest::newRow("ASCII cut at 2047") << ("[s]\nk=" + a3000.toLatin1() + "\n") << a3000.left(2047);
    QTest::newRow("ASCII 2047 whole")
        << ("[s]\nk=" + a3000.left(2047).toLatin1() + "\n") << a3000.left(2047);
    // With its two quotes the raw value is 2049 bytes long. All 2047 letters must come back, which
    // holds only if the quotes go before the length is measured.
    QTest::newRow("cut after stripping quotes")
        << ("[s]\nk=\"" + a3000.left(2047).toLatin1() + "\"\n") << a3000.left(2047);

    const QChar han(0x5347); // 升: two bytes in GBK, three in UTF-8
    // 1 + 1023 * 2 = 2047, so the last character ends exactly on the limit and nothing is lost.
    const QString gbkFits = QLatin1Char('a') + QString(1023, han); // 2047 bytes
    QTest::newRow("GBK exactly 2047") << ("[s]\nk=" + gbk(gbkFits) + "\n") << gbkFits;
    // 2 + 1023 * 2 = 2048. The last character fills bytes 2047 and 2048, so the limit falls inside
    // it and the whole character goes, which leaves 2 + 1022 characters in 2046 bytes.
    const QString gbkOver = QStringLiteral("aa") + QString(1023, han); // 2048 bytes
    QTest::newRow("GBK character across the cut dropped")
        << ("[s]\nk=" + gbk(gbkOver) + "\n") << gbkOver.left(2 + 1022);

    // 683 * 3 = 2049. After 682 characters 2046 bytes are used, and the one byte left cannot hold
    // another character, so 682 remain.
    const QString utf8Over(683, han); // 2049 bytes
    QTest::newRow("UTF-8 character across the cut dropped")
        << ("[s]\nk=" + utf8Over.toUtf8() + "\n") << utf8Over.left(682);
}

void TestProfileFile::cutsLongValuesAtWholeCharacters()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, expected);
    QCOMPARE(ProfileFile::fromData(file).readString("s", "k", "DEF"), expected);
}

// The encoding found here also decides how a new value is stored, so a wrong answer would damage
// text on the next write.
void TestProfileFile::tellsTheEncoding_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("encoding");
    QTest::newRow("empty") << QByteArray() << "GBK";
    // Pure ASCII is valid as GBK and as UTF-8 alike, and the answer is GBK. The writer row "ASCII
    // file takes GBK" relies on this.
    QTest::newRow("ASCII") << QByteArray("[a]\nk=1\n") << "GBK";
    QTest::newRow("GBK") << gbk(QString::fromUtf8("[a]\nk=智能\n")) << "GBK";
    QTest::newRow("UTF-8") << QString::fromUtf8("[a]\nk=智能\n").toUtf8() << "UTF-8";
    // The mark outweighs the content: the bytes after it are not valid UTF-8, yet the file still
    // counts as UTF-8.
    QTest::newRow("UTF-8 mark, GBK bytes")
        << ("\xEF\xBB\xBF" + gbk(QString::fromUtf8("智"))) << "UTF-8";
    // C0 AF is a two-byte spelling of '/', which UTF-8 forbids because one byte is enough. The
    // next row holds the encoded surrogate U+D800, also forbidden. A loose check that looks only
    // at lead and continuation bits would take both for UTF-8.
    QTest::newRow("overlong UTF-8 is GBK") << QByteArray("k=\xC0\xAF") << "GBK";
    QTest::newRow("UTF-8 surrogate is GBK") << QByteArray("k=\xED\xA0\x80") << "GBK";
    QTest::newRow("UTF-16LE") << utf16("[a]", true) << "UTF-16LE";
    QTest::newRow("UTF-16BE") << utf16("[a]", false) << "UTF-16BE";
}

void TestProfileFile::tellsTheEncoding()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, encoding);
    QCOMPARE(ProfileFile::encodingOf(file), encoding);
}

void TestProfileFile::loadsFromDisk()
{
    const QString path = m_dir.filePath("load.ini");
    writeFile(path, "[UPDATE]\r\nVER=1.3\r\n");
    const ProfileFile profile(path);
    QVERIFY(profile.exists());
    QCOMPARE(profile.path(), path);
    // The default differs from the stored 1.3, so a lookup that failed could not pass unnoticed.
    QCOMPARE(profile.readString("update", "ver", "1.0"), QStringLiteral("1.3"));
}

// Loading a path with no file does not throw. The profile is empty, exists() is false, and each
// lookup gives the caller's default.
void TestProfileFile::missingFileReadsAsEmpty()
{
    const ProfileFile profile(m_dir.filePath("none.ini"));
    QVERIFY(!profile.exists());
    QCOMPARE(profile.readString("UPDATE", "VER", "1.0"), QStringLiteral("1.0"));
}

// Unlike a path where nothing exists, a folder is an error when the profile is constructed, and
// the message must name the path and the reason.
void TestProfileFile::folderIsNotAProfile()
{
    QVERIFY(QDir(m_dir.path()).mkpath("adir.ini"));
    try {
        ProfileFile profile(m_dir.filePath("adir.ini"));
        QFAIL("a folder was read as a profile");
    } catch (const ProfileError& e) {
        // The path as the system writes it (backslashes on Windows).
        QCOMPARE(QString::fromUtf8(e.what()),
            QStringLiteral("cannot read %1: it is a folder")
                .arg(QDir::toNativeSeparators(m_dir.filePath("adir.ini"))));
    }
}

// Each row gives the complete bytes before and after the write, so a change to any other line,
// break or mark fails the comparison.
void TestProfileFile::writesOnlyTheLineItSets_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    // The line ends differ on purpose, and ";VER=0.9" looks like the key VER but is a comment, so
    // it must be neither read nor changed.
    const QByteArray mixed = "; upconfig\r\n[UPDATE]\nVER=1.0\r\n\r\nPATH = 2024 \n"
                             ";VER=0.9\r\n[COMMON]\r\nExename=App\r\n";
    QTest::newRow("replace, CRLF and LF mix kept")
        << mixed << "update"
        << "ver"
        << "1.1"
        << QByteArray("; upconfig\r\n[UPDATE]\nVER=1.1\r\n\r\nPATH = 2024 \n"
                      ";VER=0.9\r\n[COMMON]\r\nExename=App\r\n");
    // The text up to the start of the old value stays, including the blanks around the equals
    // sign. The blank after 2024 goes with the old value, while the line keeps its own LF.
    QTest::newRow("replace keeps blanks around equals, drops trailing blanks")
        << mixed << "UPDATE"
        << "PATH"
        << "2025"
        << QByteArray("; upconfig\r\n[UPDATE]\nVER=1.0\r\n\r\nPATH = 2025\n"
                      ";VER=0.9\r\n[COMMON]\r\nExename=App\r\n");
    // The last key line of the section is PATH, so the new line goes straight after it. It ends in
    // CRLF, the first break in the file, although the PATH line above it ends in LF.
    QTest::newRow("insert after the last key, before comment and blank line")
        << mixed << "UPDATE"
        << "LastUpdate"
        << "2024-05-01"
        << QByteArray("; upconfig\r\n[UPDATE]\nVER=1.0\r\n\r\nPATH = 2024 \n"
                      "LastUpdate=2024-05-01\r\n;VER=0.9\r\n[COMMON]\r\nExename=App\r\n");
    // COMM must not match the longer name COMMON. Nothing else fits, so a new section goes to the
    // end of the file.
    QTest::newRow("append section, first line break of the file used")
        << mixed << "COMM"
        << "VER"
        << "2.0" << (mixed + "[COMM]\r\nVER=2.0\r\n");
    // The quotes belong to the old value and are replaced with it. They are not put back around
    // the new one.
    QTest::newRow("replace quoted value") << QByteArray("[a]\nk=\"old\"\n") << "a"
                                          << "k"
                                          << "new" << QByteArray("[a]\nk=new\n");
    QTest::newRow("replace empty value") << QByteArray("[a]\nk=\nj=1\n") << "a"
                                         << "k"
                                         << "v" << QByteArray("[a]\nk=v\nj=1\n");
    QTest::newRow("key keeps its spelling") << QByteArray("[Update]\r\nvEr=1\r\n") << "UPDATE"
                                            << "VER"
                                            << "2" << QByteArray("[Update]\r\nvEr=2\r\n");
    QTest::newRow("last line without line break gains one") << QByteArray("[a]\nk=1") << "a"
                                                            << "k"
                                                            << "2" << QByteArray("[a]\nk=2\n");
    // The old last line has to be given a break first, or the new key would run on as part of its
    // value: k=1j=2.
    QTest::newRow("insert after a last key line without line break")
        << QByteArray("[a]\r\nk=1") << "a"
        << "j"
        << "2" << QByteArray("[a]\r\nk=1\r\nj=2\r\n");
    // With no key to follow, the new line goes directly under the header, above the comment.
    QTest::newRow("insert into a section without keys")
        << QByteArray("[a]\n; note\n[b]\nk=1\n") << "a"
        << "j"
        << "2" << QByteArray("[a]\nj=2\n; note\n[b]\nk=1\n");
    // The j in the second [a] is out of reach for a reader, so changing it would have no visible
    // effect. The key is added to the first [a] and the second stays as it was.
    QTest::newRow("insert into the first of duplicate sections")
        << QByteArray("[a]\nk=1\n[a]\nj=1\n") << "a"
        << "j"
        << "2" << QByteArray("[a]\nk=1\nj=2\n[a]\nj=1\n");
    QTest::newRow("replace the first of duplicate keys") << QByteArray("[a]\nk=1\nk=2\n") << "a"
                                                         << "k"
                                                         << "3" << QByteArray("[a]\nk=3\nk=2\n");
    QTest::newRow("append section, CR only file") << QByteArray("[a]\rk=1\r") << "b"
                                                  << "j"
                                                  << "2" << QByteArray("[a]\rk=1\r[b]\rj=2\r");
    QTest::newRow("append section to a file without final line break")
        << QByteArray("[a]\nk=1") << "b"
        << "j"
        << "2" << QByteArray("[a]\nk=1\n[b]\nj=2\n");
    // There is no line break to copy in an empty file, so CRLF is used.
    QTest::newRow("empty file") << QByteArray() << "Sec"
                                << "key"
                                << "value" << QByteArray("[Sec]\r\nkey=value\r\n");
    // The mark has to stay the first thing in the file, with the new section after it. A file
    // holding only a mark also has no break to copy.
    QTest::newRow("byte order mark only") << QByteArray("\xEF\xBB\xBF") << "Sec"
                                          << "key"
                                          << "v" << QByteArray("\xEF\xBB\xBF[Sec]\r\nkey=v\r\n");
    QTest::newRow("empty value written") << QByteArray("[a]\nk=1\n") << "a"
                                         << "k"
                                         << "" << QByteArray("[a]\nk=\n");
    QTest::newRow("NUL bytes elsewhere kept") << QByteArray("[a]\nx=\0\0\nk=1\n", 14) << "a"
                                              << "k"
                                              << "2" << QByteArray("[a]\nx=\0\0\nk=2\n", 14);

    const QString chinese = QString::fromUtf8("智能升级");
    const QByteArray gbkFile
        = "[COMMON]\r\nExename=" + gbk(chinese) + "\r\n[UPDATE]\r\nVER=1.0\r\n";
    QTest::newRow("GBK file stays GBK")
        << gbkFile << "COMMON"
        << "Exename" << QString::fromUtf8("新程序")
        << ("[COMMON]\r\nExename=" + gbk(QString::fromUtf8("新程序"))
               + "\r\n[UPDATE]\r\nVER=1.0\r\n");
    // Changing VER must leave the Chinese name byte for byte as it was, although it stands in
    // another section of the same file.
    QTest::newRow("GBK bytes kept when another key changes")
        << gbkFile << "UPDATE"
        << "VER"
        << "1.1" << ("[COMMON]\r\nExename=" + gbk(chinese) + "\r\n[UPDATE]\r\nVER=1.1\r\n");
    const QByteArray utf8File = "[COMMON]\nExename=" + chinese.toUtf8() + "\n";
    // The new key goes into a file that has non-ASCII text already, so its value must be stored as
    // UTF-8 too. Mixing in GBK bytes would make the file invalid as UTF-8 and change how all of it
    // is read.
    QTest::newRow("UTF-8 file stays UTF-8")
        << utf8File << "COMMON"
        << "Database" << QString::fromUtf8("数据.dat")
        << (utf8File + "Database=" + QString::fromUtf8("数据.dat").toUtf8() + "\n");
    // The inserted line, its break included, must be written in two-byte units. A single-byte
    // insert would shift every character after it.
    QTest::newRow("UTF-16LE file stays UTF-16LE")
        << utf16(QString::fromUtf8("[UPDATE]\r\nVER=1.0\r\n[COMMON]\r\nExename=智能\r\n"), true)
        << "UPDATE"
        << "LastUpdate" << QString::fromUtf8("五月")
        << utf16(QString::fromUtf8("[UPDATE]\r\nVER=1.0\r\nLastUpdate=五月\r\n[COMMON]\r\n"
                                   "Exename=智能\r\n"),
               true);
    QTest::newRow("UTF-16BE file stays UTF-16BE")
        << utf16(QString::fromUtf8("[UPDATE]\nVER=1.0\n"), false) << "UPDATE"
        << "VER"
        << "1.1" << utf16(QString::fromUtf8("[UPDATE]\nVER=1.1\n"), false);
    // The file has no character to settle the encoding, so the new value is stored as GBK, in line
    // with what encodingOf() says of ASCII.
    QTest::newRow("ASCII file takes GBK") << QByteArray("[a]\nk=1\n") << "a"
                                          << "k" << chinese << ("[a]\nk=" + gbk(chinese) + "\n");
}

void TestProfileFile::writesOnlyTheLineItSets()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);
    // withString() returns the new bytes and touches no file, so the editing rules are tested
    // apart from the saving.
    const QByteArray written = ProfileFile::withString(before, section, key, value);
    QCOMPARE(written, after);
    // What was written reads back.
    QCOMPARE(ProfileFile::fromData(written).value(section, key).value_or(kMissing), value);
}

// Most rows hold a name or value that would read back as something else if it were written as it
// stands. The last ones are texts or files that cannot be converted.
void TestProfileFile::refusesWhatCannotBeStored_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");

    const QByteArray file = "[a]\nk=1\n";
    // Written as it is, this value would end its line and open a section [b], moving any keys
    // below it into that section.
    QTest::newRow("line break in value") << file << "a"
                                         << "k"
                                         << "1\n[b]";
    // A lone CR is a line break to the reader, so it is refused just as LF is.
    QTest::newRow("CR in value") << file << "a"
                                 << "k"
                                 << "1\r";
    QTest::newRow("NUL in value") << file << "a"
                                  << "k" << QString(QChar(0));
    // The line would be k=j=1, which reads back as key k with the value "j=1".
    QTest::newRow("equals in key") << file << "a"
                                   << "k=j"
                                   << "1";
    QTest::newRow("comment key") << file << "a"
                                 << ";k"
                                 << "1";
    QTest::newRow("key looks like a section") << file << "a"
                                              << "[k"
                                              << "1";
    // The header would be [a]b], and a name ends at the first bracket, so it would read back as
    // section a.
    QTest::newRow("bracket in section") << file << "a]b"
                                        << "k"
                                        << "1";
    QTest::newRow("line break in section") << file << "a\nb"
                                           << "k"
                                           << "1";
    // The four bytes are the UTF-8 form of U+1F600, which GBK cannot express. The file is ASCII
    // and so counts as GBK.
    QTest::newRow("no GBK form") << file << "a"
                                 << "k" << QString::fromUtf8("\xF0\x9F\x98\x80");
    // The names and the value are fine here; the file is not. One byte is left over at the end, so
    // it cannot be split into 16-bit units, and the write is refused although the line for k is
    // intact.
    QTest::newRow("UTF-16 with an odd byte at the end") << (utf16("[a]\nk=1\n", true) + 'x') << "a"
                                                        << "k"
                                                        << "2";
    // 00 D8 is the unit 0xD800 in little-endian order, half of a pair with no partner. The length
    // is given because the first byte is a NUL.
    QTest::newRow("UTF-16 with a lone surrogate")
        << (utf16("[a]\nk=1\n", true) + QByteArray("\x00\xD8", 2)) << "a"
        << "k"
        << "2";
}

void TestProfileFile::refusesWhatCannotBeStored()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    // The same input is refused twice: first by the edit in memory, then by a write to a real
    // file, which must come out of it unchanged.
    QVERIFY_THROWS_EXCEPTION(ProfileError, ProfileFile::withString(before, section, key, value));

    const QString path = m_dir.filePath("refused.ini");
    // Every row uses this path again, so the file is rewritten before each attempt.
    writeFile(path, before);
    ProfileFile profile(path);
    QVERIFY_THROWS_EXCEPTION(ProfileError, profile.writeString(section, key, value));
    QCOMPARE(readFile(path), before);
}

void TestProfileFile::writeStringReplacesTheFile()
{
    const QString path = m_dir.filePath("write.ini");
    const QByteArray before = "; keep\r\n[UPDATE]\r\nVER=1.0\n[COMMON]\r\nDataVer=0\r\n";
    writeFile(path, before);
    ProfileFile profile(path);
    profile.writeString("UPDATE", "VER", "1.1");
    // The second write goes through the same object and must build on the first. The new line
    // follows VER, whose LF stays, and takes the file's first break, CRLF.
    profile.writeString("UPDATE", "LastUpdate", "2024-05-01");
    profile.flush();
    const QByteArray expected
        = "; keep\r\n[UPDATE]\r\nVER=1.1\nLastUpdate=2024-05-01\r\n[COMMON]\r\nDataVer=0\r\n";
    QCOMPARE(readFile(path), expected);
    QCOMPARE(profile.data(), expected);
    // The object reads what it wrote; so does a fresh one.
    QCOMPARE(profile.readString("UPDATE", "VER", ""), QStringLiteral("1.1"));
    QCOMPARE(
        ProfileFile(path).readString("UPDATE", "LastUpdate", ""), QStringLiteral("2024-05-01"));
    // No temporary file left beside it (filtered here: the Windows Qt, built without regular
    // expressions, ignores QDir's name filters).
    const QStringList beside = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden);
    // The filter matches part of a name, so a leftover whose name contains write.ini would show
    // up, hidden ones included.
    QCOMPARE(beside.filter(QStringLiteral("write.ini")), QStringList { "write.ini" });
}

void TestProfileFile::writeStringKeepsPermissions()
{
#ifdef Q_OS_WIN
    QSKIP("POSIX permission bits");
#endif
    const QString path = m_dir.filePath("perm.ini");
    writeFile(path, "[a]\nk=1\n");
    // Mode 0640. A replacement file created with default rights would often differ from it, so the
    // old rights have to be carried over.
    const auto perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    QVERIFY(QFile::setPermissions(path, perms));
    ProfileFile profile(path);
    profile.writeString("a", "k", "2");
    QCOMPARE(readFile(path), QByteArray("[a]\nk=2\n"));
    // permissions() also reports the rights of the current user as separate flags. They are masked
    // out so that only the owner, group and other bits set above are compared.
    QCOMPARE(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), perms);
}

void TestProfileFile::writeStringKeepsOwner()
{
    const QString path = m_dir.filePath("owned.ini");
    writeFile(path, "[a]\nk=1\n");
    // This process has just created the file, so its owner shows who is running the test. Any id
    // but 0 means it is not root and could not hand the file to someone else.
    if (QFileInfo(path).ownerId() != 0)
        QSKIP("giving a file to another user needs root");
    // A file of another user, rewritten by root, stays that user's.
    QCOMPARE(QProcess::execute("chown", { "65534:65534", path }), 0);
    ProfileFile profile(path);
    profile.writeString("a", "k", "2");
    QCOMPARE(readFile(path), QByteArray("[a]\nk=2\n"));
    // ownerId() returns an unsigned int and QCOMPARE wants the same type on both sides, hence the
    // u.
    QCOMPARE(QFileInfo(path).ownerId(), 65534u);
    QCOMPARE(QFileInfo(path).groupId(), 65534u);
}

void TestProfileFile::refusesReadOnlyFile()
{
    const QString path = m_dir.filePath("readonly.ini");
    const QByteArray before = "[UPDATE]\r\nVER=1.0\r\n";
    writeFile(path, before);
    // The folder stays writable, so a new file could still be put in place of this one. The
    // refusal must come from the rights of the file itself, also when the test runs as root, whom
    // permission bits do not stop from writing.
    QVERIFY(QFile::setPermissions(
        path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    ProfileFile profile(path);
    QVERIFY_THROWS_EXCEPTION(ProfileError, profile.writeString("UPDATE", "VER", "1.1"));
    QCOMPARE(readFile(path), before);
    // A refused write must not change the copy in memory either, or the object and the file would
    // disagree.
    QCOMPARE(profile.readString("UPDATE", "VER", ""), QStringLiteral("1.0"));
}

void TestProfileFile::readOnlyFolder_data()
{
    QTest::addColumn<QString>("kind"); // what upconfig.ini is in the folder
    QTest::addColumn<bool>("written");
    QTest::newRow("writable file: written in place") << "writable" << true;
    QTest::newRow("read-only file: refused") << "read-only" << false;
    QTest::newRow("link to a file beside it: refused") << "link" << false;
    QTest::newRow("second name of a file beside it: refused") << "hardlink" << false;
}

// A folder that takes no new file (so no replacement can be made beside the file): a writable
// upconfig.ini there is rewritten in place with the bytes a replacement would have, shorter ones
// cut to length, and nothing is left beside it; what the file itself does not allow is refused,
// and no link is followed.
void TestProfileFile::readOnlyFolder()
{
#ifdef Q_OS_WIN
    QSKIP("a folder's POSIX write permission");
#endif
    QFETCH(QString, kind);
    QFETCH(bool, written);
    // A separate folder for each row, so that locking it cannot disturb the tests that share
    // m_dir. It is declared before the guard below, so it is destroyed after the guard has
    // unlocked the folder; otherwise its content could not be deleted.
    QTemporaryDir dir;
    const QString folder = dir.filePath("rofolder");
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + "/upconfig.ini";
    const QString real = folder + "/real.ini";
    const QByteArray before = "[UPDATE]\r\nVER=1.0\r\n; kept\r\nPATH=x\r\n";
    if (kind == "link") {
        writeFile(real, before);
        // The link target is relative and is resolved from the folder that holds the link.
        QVERIFY(QFile::link("real.ini", path));
    } else if (kind == "hardlink") {
        writeFile(real, before);
#ifndef Q_OS_WIN
        // QFile::link() makes a symbolic link here, so a second name for the same file takes the
        // system call.
        QVERIFY(
            ::link(QFile::encodeName(real).constData(), QFile::encodeName(path).constData()) == 0);
#endif
    } else {
        writeFile(path, before);
    }
    if (kind == "read-only")
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadOther));
    // Taken after the files are set up and before the write, to be compared with the listing at
    // the end.
    const QStringList entries
        = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    // Root creates files in a folder without write permission: only an immutable folder stops it.
    const bool root = QFileInfo(folder).ownerId() == 0;
    if (root) {
        if (QProcess::execute("chattr", { "+i", folder }) != 0)
            QSKIP("as root only an immutable folder refuses new files, and chattr +i failed "
                  "here (it needs CAP_LINUX_IMMUTABLE and a file system that has the flag)");
    } else {
        QVERIFY(QFile::setPermissions(folder,
            QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                | QFileDevice::ExeOther));
    }
    // Runs on every way out from here, including the early return of a failed check. The immutable
    // flag has to go first, because while it is set the permissions of the folder cannot be
    // changed.
    const auto restore = qScopeGuard([&] {
        if (root)
            QProcess::execute("chattr", { "-i", folder });
        QFile::setPermissions(
            folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });
    // Proves that the lock works before anything is concluded from it. If the folder still took
    // new files, the writer could replace the file in the usual way and the rows would test
    // nothing new. NewOnly makes the open succeed only by creating a file.
    QFile probe(folder + "/probe");
    QVERIFY2(
        !probe.open(QIODevice::WriteOnly | QIODevice::NewOnly), "the folder still takes new files");

    ProfileFile profile(path);
    if (written) {
        profile.writeString("UPDATE", "VER", "1.1");
        QCOMPARE(readFile(path), QByteArray("[UPDATE]\r\nVER=1.1\r\n; kept\r\nPATH=x\r\n"));
        // The value x becomes empty, so the new content is one byte shorter than the old. Without
        // cutting the file to length, an old byte would remain at its end.
        profile.writeString("UPDATE", "PATH", "");
        QCOMPARE(readFile(path), QByteArray("[UPDATE]\r\nVER=1.1\r\n; kept\r\nPATH=\r\n"));
    } else {
        QVERIFY_THROWS_EXCEPTION(ProfileError, profile.writeString("UPDATE", "VER", "1.1"));
        // For both kinds of link the bytes to guard are those of real.ini, which a write through
        // the link would have changed.
        QCOMPARE(readFile(kind == "read-only" ? path : real), before);
    }
    QCOMPARE(
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), entries);
}

// Constructing the profile for an absent path is allowed, but writing through it throws. The file
// must not exist afterwards, not even as an empty one.
void TestProfileFile::neverCreatesAMissingFile()
{
    const QString path = m_dir.filePath("absent.ini");
    ProfileFile profile(path);
    QVERIFY_THROWS_EXCEPTION(ProfileError, profile.writeString("UPDATE", "VER", "1.1"));
    QVERIFY(!QFile::exists(path));
}

void TestProfileFile::writeSeesChangesMadeByOthers()
{
    // Another program edits the file between our load and our write: its edit survives.
    const QString path = m_dir.filePath("shared.ini");
    writeFile(path, "[a]\nk=1\n");
    ProfileFile profile(path);
    writeFile(path, "[a]\nk=1\nother=x\n");
    // The object still holds the bytes it loaded first. Saving those with the new k would lose the
    // line other=x, so the edit has to be applied to what is on disk at the time of the write.
    profile.writeString("a", "k", "2");
    QCOMPARE(readFile(path), QByteArray("[a]\nk=2\nother=x\n"));
}

// A profile made by fromData() has no file to save to, so a write throws instead of changing only
// the copy in memory, and the old value can still be read.
void TestProfileFile::memoryProfileRefusesWrites()
{
    ProfileFile profile = ProfileFile::fromData("[a]\nk=1\n");
    QVERIFY_THROWS_EXCEPTION(ProfileError, profile.writeString("a", "k", "2"));
    QCOMPARE(profile.readString("a", "k", ""), QStringLiteral("1"));
}

// Generates a main() with an application object that needs no display. The moc file is included
// below it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestProfileFile)
#include "tst_profile_file.moc"
