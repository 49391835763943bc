// upconfig.ini as the updater uses it: the keys with their defaults and derived names, the
// DataVer number rule, and the write-back of a new version.
#include "update/update_config.h"

#include "release/decimal_number.h"
#include "release/file_names.h"

#include <cstdint>
#include <optional>

namespace {

const QString kUpdate = QStringLiteral("UPDATE");
const QString kCommon = QStringLiteral("COMMON");

int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// A signed 32-bit integer the way the configuration's number reader has always taken it: leading
// spaces, then either a hexadecimal number marked by "$", "x", "X", "0x" or "0X" (no sign; the
// bits of up to 8 digits taken as they are, so $FFFFFFFF is -1) or a decimal number with one
// optional sign (no wrap-around). Anything after the digits, a trailing space included, makes
// the text unreadable.
std::optional<std::int32_t> readInteger(const QString& text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text.at(i) == QLatin1Char(' '))
        ++i;
    const auto at = [&](qsizetype k) -> char16_t { return k < n ? text.at(k).unicode() : 0; };

    qsizetype hexStart = -1;
    if (at(i) == u'$' || at(i) == u'x' || at(i) == u'X')
        hexStart = i + 1;
    else if (at(i) == u'0' && (at(i + 1) == u'x' || at(i + 1) == u'X'))
        hexStart = i + 2;
    if (hexStart >= 0) {
        if (hexStart >= n)
            return std::nullopt;
        std::uint32_t value = 0;
        for (qsizetype k = hexStart; k < n; ++k) {
            const int d = hexDigit(at(k));
            if (d < 0 || value > 0x0FFFFFFFu)
                return std::nullopt;
            value = (value << 4) | static_cast<std::uint32_t>(d);
        }
        return static_cast<std::int32_t>(value);
    }

    return readDecimalInt32(QStringView(text).mid(i));
}

// The names of the version file, the list and the table are joined to the temp and program
// folders (and the first two to the server's folder): a value may name a file in a subfolder of
// those ("data\\main.dat", "data/main.dat"), but one that could lead elsewhere (an absolute
// path, a drive, a server's share, a ".." component) or names a device makes the configuration
// unreadable rather than letting a download or the table land outside them. Either separator is
// taken as one and kept as "/", the separator of the server's paths and of Qt's.
QString relativeName(const QString& key, const QString& value)
{
    // An empty value names nothing in a folder: the bare extension, or the folder itself for the
    // table (which then fails to open as a missing one does).
    if (value.isEmpty())
        return value;
    const NameRefusal refusal = fileNameRefusal(value, QString());
    if (refusal != NameRefusal::None)
        throw ProfileError(QStringLiteral("upconfig.ini: %1 cannot be used: %2")
                               .arg(key, nameRefusalText(refusal))
                               .toStdString());
    return QString(value).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

} // namespace

std::uint8_t dataVerFromText(const QString& text)
{
    QString s = text;
    if (s.size() > 2 && (s.startsWith(QLatin1String("0x")) || s.startsWith(QLatin1String("0X"))))
        s.replace(0, 2, QStringLiteral("$"));
    const std::int32_t number = readInteger(s).value_or(0);
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(number) & 0xFFu);
}

UpdateConfig::UpdateConfig(const QString& iniPath)
    : m_file(iniPath)
{
}

void UpdateConfig::read(ConfigValues& values) const
{
    values.FLocalVer = m_file.readString(kUpdate, QStringLiteral("VER"), QStringLiteral("1.0"));
    values.FServerPath = QStringLiteral("UPDATE/")
        + m_file.readString(kUpdate, QStringLiteral("PATH"), QStringLiteral("1.0"));
    values.FVerFile
        = relativeName(QStringLiteral("Filever"),
              m_file.readString(kUpdate, QStringLiteral("Filever"), QStringLiteral("Ver")))
        + QStringLiteral(".INI");
    values.FListFile
        = relativeName(QStringLiteral("FileXML"),
              m_file.readString(kUpdate, QStringLiteral("FileXML"), QStringLiteral("UPDATE")))
        + QStringLiteral(".XML");
    values.FExeName = m_file.readString(kCommon, QStringLiteral("Exename"), QString());
    values.FDatabase = relativeName(QStringLiteral("Database"),
        m_file.readString(kCommon, QStringLiteral("Database"), QStringLiteral("main.dat")));
    values.FDataVer
        = dataVerFromText(m_file.readString(kCommon, QStringLiteral("DataVer"), QString()));
}

void UpdateConfig::writeBack(const QString& serverVer, const QString& serverDate,
    const MachineRecordWriter& writeMachineRecord)
{
    m_file.writeString(kUpdate, QStringLiteral("VER"), serverVer);
    m_file.writeString(kUpdate, QStringLiteral("LastUpdate"), serverDate);
    m_file.flush();
    writeMachineRecord(QStringLiteral("software\\KARVO"), QStringLiteral("Ver"), serverVer);
}
