// The table of the updater's message boxes and log lines against the bytes the user sees, written
// out here: every box's title, text, icon and buttons, every line's pattern with its argument,
// and the names found again from a box's texts.
#include "fixtures/box_lines.h"
#include "update/messages.h"

#include <QSet>
#include <QTest>

// Holds the wording of the message boxes and log lines as literal tables and compares it with what
// messageBoxText, messageText and logLine return. Each table is used twice: a _data slot turns its
// rows into Qt Test rows for the slot of the same name, and everyMessageIsWrittenOut counts the
// distinct ids in it. Texts are compared as UTF-8 bytes, so a changed punctuation mark or blank
// fails. The enums are declared as metatypes because they travel through test columns and QFETCH.
Q_DECLARE_METATYPE(MessageId)
Q_DECLARE_METATYPE(LogLineId)
Q_DECLARE_METATYPE(MessageIcon)
Q_DECLARE_METATYPE(MessageButtons)

namespace {

// One expected box. The name becomes the row's tag in the test output, and argument stays empty
// for a box whose text has no place to fill. An id may occur in several rows with different
// arguments, as CloseRunningProgram does.
struct BoxRow {
    const char* name;
    MessageId id;
    QString argument;
    QString title;
    QString text;
    MessageIcon icon;
    MessageButtons buttons;
};

// Every box, with the text as it is shown.
const QList<BoxRow>& boxRows()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // The caption "%1 %2 %L1" has to come out unchanged: a second arg() pass over the filled-in
    // text would take the caption's own markers for places and replace them.
    static const QList<BoxRow> rows {
        { "folder in use", MessageId::FolderInUse, {}, QStringLiteral("智能升级"),
            QStringLiteral("另一个升级程序正在运行，请稍后再试！"), MessageIcon::Information,
            MessageButtons::Ok },
        { "folder not lockable", MessageId::FolderNotLockable, {}, QStringLiteral("智能升级"),
            QStringLiteral("无法锁定程序所在的文件夹，不能升级！"), MessageIcon::Information,
            MessageButtons::Ok },
        { "configuration missing", MessageId::ConfigMissing, {}, QStringLiteral("文件丢失"),
            QStringLiteral("找不到更新所需的配置文件"), MessageIcon::Information,
            MessageButtons::Ok },
        { "configuration unreadable", MessageId::ConfigUnreadable, {}, QStringLiteral("出错"),
            QStringLiteral("读升级配置信息出错！"), MessageIcon::Error, MessageButtons::Ok },
        { "close the running program", MessageId::CloseRunningProgram, QStringLiteral("Main App"),
            QStringLiteral("软件升级"), QStringLiteral("将关闭正在运行的“Main App”，是否继续？"),
            MessageIcon::Question, MessageButtons::YesNo },
        { "close the running program, Chinese caption", MessageId::CloseRunningProgram,
            QStringLiteral("进销存管理系统"), QStringLiteral("软件升级"),
            QStringLiteral("将关闭正在运行的“进销存管理系统”，是否继续？"), MessageIcon::Question,
            MessageButtons::YesNo },
        { "close the running program, caption with place markers", MessageId::CloseRunningProgram,
            QStringLiteral("%1 %2 %L1"), QStringLiteral("软件升级"),
            QStringLiteral("将关闭正在运行的“%1 %2 %L1”，是否继续？"), MessageIcon::Question,
            MessageButtons::YesNo },
        { "confirm leave", MessageId::ConfirmLeave, {}, QStringLiteral("询问"),
            QStringLiteral("升级尚未完成，确认要退出吗？"), MessageIcon::Question,
            MessageButtons::YesNo },
        { "offline", MessageId::Offline, {}, QStringLiteral("连接失败"),
            QStringLiteral("请检查计算机是否已连接互联网！"), MessageIcon::Information,
            MessageButtons::Ok },
        { "server unreachable", MessageId::ServerUnreachable, {}, QStringLiteral("服务器繁忙"),
            QStringLiteral("连接升级服务器失败，请稍后重试！"), MessageIcon::Information,
            MessageButtons::Ok },
        { "already current", MessageId::AlreadyCurrent, {}, QStringLiteral("智能升级"),
            QStringLiteral("您计算机上已是最新版本，此时不需升级！"), MessageIcon::Information,
            MessageButtons::Ok },
        { "update information failed", MessageId::UpdateInfoFailed, {},
            QStringLiteral("服务器繁忙"), QStringLiteral("获取升级信息失败，请稍后重试！"),
            MessageIcon::Information, MessageButtons::Ok },
    };
    return rows;
}

// One expected log line, with argument and name used as in BoxRow.
struct LineRow {
    const char* name;
    LogLineId id;
    QString argument;
    QString line;
};

// Every log line, with its argument filled in.
const QList<LineRow>& lineRows()
{
    // The names "a%1b%2%L1%" and "%1" hold markers, and in one case a lone percent sign at the
    // end. They must appear in the line exactly as given, since a file name is data and not part
    // of the pattern.
    static const QList<LineRow> rows {
        { "update to", LogLineId::UpdateTo, "1.1", QStringLiteral("升级到：V1.1") },
        { "date", LogLineId::Date, "2024-05-01", QStringLiteral("日  期：2024-05-01") },
        { "walk start", LogLineId::WalkStart, {},
            QStringLiteral("开始下载文件-------------------------") },
        { "downloading", LogLineId::Downloading, "bin/app.exe",
            QStringLiteral("下载文件：bin/app.exe") },
        { "downloading, name with place markers", LogLineId::Downloading, "a%1b%2%L1%",
            QStringLiteral("下载文件：a%1b%2%L1%") },
        { "download failed", LogLineId::DownloadFailed, "../app.exe",
            QStringLiteral("错误：文件../app.exe下载失败") },
        { "download failed, name with a place marker", LogLineId::DownloadFailed, "%1",
            QStringLiteral("错误：文件%1下载失败") },
        { "file size", LogLineId::FileSize, "1,024", QStringLiteral("文件大小：1,024KB") },
        { "downloaded", LogLineId::Downloaded, {}, QStringLiteral("下载成功...") },
        { "installing", LogLineId::Installing, {}, QStringLiteral("开始更新...") },
        { "installed", LogLineId::Installed, {}, QStringLiteral("更新完成") },
        { "damaged", LogLineId::Damaged, {}, QStringLiteral("文件已损坏...") },
        { "not installed", LogLineId::NotInstalled, {}, QStringLiteral("升级失败") },
        { "file end", LogLineId::FileEnd, {}, QStringLiteral(" ") },
    };
    return rows;
}

// The last id's value plus one is the number of ids only while the values run from 0 without gaps
// and the enumerator named here is the last one. Appending an id means naming it here too.
constexpr int kBoxCount = int(MessageId::UpdateInfoFailed) + 1;
constexpr int kLineCount = int(LogLineId::FileEnd) + 1;

} // namespace

class TestMessages : public QObject {
    Q_OBJECT
private slots:
    void boxes_data();
    void boxes();
    void logLines_data();
    void logLines();
    void everyMessageIsWrittenOut();
};

// The values streamed for a row must follow the order and types of the columns added here, and the
// QFETCH names in boxes() must match the column names.
void TestMessages::boxes_data()
{
    QTest::addColumn<MessageId>("id");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<MessageIcon>("icon");
    QTest::addColumn<MessageButtons>("buttons");
    for (const BoxRow& row : boxRows())
        QTest::newRow(row.name) << row.id << row.argument << row.title << row.text << row.icon
                                << row.buttons;
}

void TestMessages::boxes()
{
    QFETCH(MessageId, id);
    QFETCH(QString, argument);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(MessageIcon, icon);
    QFETCH(MessageButtons, buttons);
    const MessageBoxText box = messageBoxText(id, argument);
    QCOMPARE(box.title.toUtf8(), title.toUtf8());
    QCOMPARE(box.text.toUtf8(), text.toUtf8());
    QCOMPARE(box.icon, icon);
    QCOMPARE(box.buttons, buttons);
    // messageText gives the text without the rest of the box, and must agree with messageBoxText
    // for the same id and argument.
    QCOMPARE(messageText(id, argument).toUtf8(), text.toUtf8());
}

void TestMessages::logLines_data()
{
    QTest::addColumn<LogLineId>("id");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("line");
    for (const LineRow& row : lineRows())
        QTest::newRow(row.name) << row.id << row.argument << row.line;
}

void TestMessages::logLines()
{
    QFETCH(LogLineId, id);
    QFETCH(QString, argument);
    QFETCH(QString, line);
    QCOMPARE(logLine(id, argument).toUtf8(), line.toUtf8());
}

// A name added to the table without its bytes written out above fails here.
void TestMessages::everyMessageIsWrittenOut()
{
    // A set counts an id once however many rows it has.
    QSet<int> boxes;
    for (const BoxRow& row : boxRows())
        boxes.insert(int(row.id));
    // The three CloseRunningProgram rows count once, so 12 rows give 10 ids.
    QCOMPARE(boxes.size(), kBoxCount);
    QSet<int> lines;
    for (const LineRow& row : lineRows())
        lines.insert(int(row.id));
    // Downloading and DownloadFailed have two rows each, so 14 rows give 12 ids.
    QCOMPARE(lines.size(), kLineCount);
}

// This main creates no application object, so the functions under test have to work without one.
// The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestMessages)
#include "tst_messages.moc"
