/*
 * Turns a message or log-line id into the text the user sees. Two compile-time tables hold the
 * wording, and compile-time checks tie the position of an entry to the value of its id, so a
 * lookup is plain indexing with no search. The public functions fetch an entry and pass its
 * pattern through one shared helper that puts in the argument. Nothing here changes state; each
 * call builds new strings.
 */
#include "update/messages.h"

#include <QtGlobal>

#include <array>

namespace {

// The pointers refer to string literals, which live as long as the program, so entries own nothing
// and the table can be constexpr.
struct BoxEntry {
    MessageId id;
    const char16_t* title;
    const char16_t* text;
    MessageIcon icon;
    MessageButtons buttons;
};

// clang-format off
constexpr std::array kBoxes {
    BoxEntry { MessageId::FolderInUse, u"智能升级", u"另一个升级程序正在运行，请稍后再试！",
        MessageIcon::Information, MessageButtons::Ok },
    BoxEntry { MessageId::FolderNotLockable, u"智能升级", u"无法锁定程序所在的文件夹，不能升级！",
        MessageIcon::Information, MessageButtons::Ok },
    BoxEntry { MessageId::ConfigMissing, u"文件丢失", u"找不到更新所需的配置文件",
        MessageIcon::Information, MessageButtons::Ok },
    BoxEntry { MessageId::ConfigUnreadable, u"出错", u"读升级配置信息出错！",
        MessageIcon::Error, MessageButtons::Ok },
    BoxEntry { MessageId::CloseRunningProgram, u"软件升级", u"将关闭正在运行的“%1”，是否继续？",
        MessageIcon::Question, MessageButtons::YesNo },
    BoxEntry { MessageId::ConfirmLeave, u"询问", u"升级尚未完成，确认要退出吗？",
        MessageIcon::Question, MessageButtons::YesNo },
    BoxEntry { MessageId::Offline, u"连接失败", u"请检查计算机是否已连接互联网！",
        MessageIcon::Information, MessageButtons::Ok },
    BoxEntry { MessageId::ServerUnreachable, u"服务器繁忙", u"连接升级服务器失败，请稍后重试！",
        MessageIcon::Information, MessageButtons::Ok },
    BoxEntry { MessageId::AlreadyCurrent, u"智能升级", u"您计算机上已是最新版本，此时不需升级！",
        MessageIcon::Information, MessageButtons::Ok },
    BoxEntry { MessageId::UpdateInfoFailed, u"服务器繁忙", u"获取升级信息失败，请稍后重试！",
        MessageIcon::Information, MessageButtons::Ok },
};

struct LineEntry {
    LogLineId id;
    const char16_t* pattern;
};

// Adding a line means adding its enumerator and its entry at the same position; otherwise the
// checks below stop the build.
constexpr std::array kLines {
    LineEntry { LogLineId::UpdateTo, u"升级到：V%1" },
    LineEntry { LogLineId::Date, u"日  期：%1" },
    LineEntry { LogLineId::WalkStart, u"开始下载文件-------------------------" },
    LineEntry { LogLineId::Downloading, u"下载文件：%1" },
    LineEntry { LogLineId::DownloadFailed, u"错误：文件%1下载失败" },
    LineEntry { LogLineId::FileSize, u"文件大小：%1KB" },
    LineEntry { LogLineId::Downloaded, u"下载成功..." },
    LineEntry { LogLineId::Installing, u"开始更新..." },
    LineEntry { LogLineId::Installed, u"更新完成" },
    LineEntry { LogLineId::Damaged, u"文件已损坏..." },
    LineEntry { LogLineId::NotInstalled, u"升级失败" },
    LineEntry { LogLineId::FileEnd, u" " },
};
// clang-format on

// Each table is in the order of its enumeration, so an id is its entry's index.
constexpr bool inOrder()
{
    // Comparing each id with its index catches swapped, repeated and skipped entries, but not
    // entries missing at the end of a table.
    for (std::size_t i = 0; i < kBoxes.size(); ++i)
        if (static_cast<std::size_t>(kBoxes[i].id) != i)
            return false;
    for (std::size_t i = 0; i < kLines.size(); ++i)
        if (static_cast<std::size_t>(kLines[i].id) != i)
            return false;
    return true;
}
static_assert(inOrder(), "the message tables follow their enumerations");
// The sizes cover that gap: the last enumerator's value plus one must equal the number of entries.
// An enumerator appended after the last one has to take its place here.
static_assert(kBoxes.size() == std::size_t(MessageId::UpdateInfoFailed) + 1);
static_assert(kLines.size() == std::size_t(LogLineId::FileEnd) + 1);

// Constant-initialised: a line built while another unit sets up its statics finds it in place.
constexpr QStringView kArgument = u"%1";

// The argument replaces the one %1 of `pattern`; nothing inside the argument is read as a
// place marker (a file name may hold "%1" or "%L2" of its own).
QString filled(const char16_t* pattern, const QString& argument)
{
    // For example, DownloadFailed with "a%1.dll" finds the marker at index 5 and replaces those
    // two characters once, so the "%1" in the name survives.
    QString text = QString::fromUtf16(pattern);
    const qsizetype at = text.indexOf(kArgument);
    // An argument for a pattern without a marker is a caller's mistake; where asserts are compiled
    // out, the argument is dropped.
    Q_ASSERT(at >= 0 || argument.isEmpty());
    if (at >= 0)
        text.replace(at, kArgument.size(), argument);
    return text;
}

const BoxEntry& boxEntry(MessageId id)
{
    const auto index = static_cast<std::size_t>(id);
    Q_ASSERT(index < kBoxes.size());
    // Where asserts are compiled out, at() still checks the range and throws std::out_of_range.
    return kBoxes.at(index);
}

} // namespace

MessageBoxText messageBoxText(MessageId id, const QString& argument)
{
    const BoxEntry& entry = boxEntry(id);
    // Only the text takes the argument; a %1 in a title would be shown as it stands.
    return { QString::fromUtf16(entry.title), filled(entry.text, argument), entry.icon,
        entry.buttons };
}

QString messageText(MessageId id, const QString& argument)
{
    return filled(boxEntry(id).text, argument);
}

QString logLine(LogLineId id, const QString& argument)
{
    const auto index = static_cast<std::size_t>(id);
    Q_ASSERT(index < kLines.size());
    return filled(kLines.at(index).pattern, argument);
}
