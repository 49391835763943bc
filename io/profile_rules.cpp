// The profile-file rules over raw bytes: line scanning, the Windows lookup rules, and the edit
// that touches one line only.
#include "io/profile_rules.h"

#include "compat/qt_compat.h"
#include "io/profile_file.h"
#include "io/text_codec.h"

#include <algorithm>

namespace profile {

namespace {

using text::Encoding;

bool isBlank(char c)
{
    // GetPrivateProfileString trims space, tab and vertical tab around names and values.
    return c == ' ' || c == '\t' || c == '\v';
}

// One line of the file as the reader sees it. Offsets are into the file's bytes.
struct Line {
    enum Kind { Other, Comment, Section, Key };
    Kind kind = Other;
    qsizetype begin = 0, end = 0, next = 0; // content [begin, end), line break [end, next)
    qsizetype nameBegin = 0, nameEnd = 0; // section name or key name, trimmed
    qsizetype equals = 0; // the '=' of a key line
    qsizetype valueBegin = 0, valueEnd = 0; // the value, trimmed
};

// Walks the lines of a profile text. CR, LF and CRLF each end a line.
class LineScanner {
public:
    LineScanner(const QByteArray& bytes, Encoding enc)
        : m_bytes(bytes)
        , m_enc(enc)
        , m_pos(enc == Encoding::Utf8Bom ? text::utf8Bom().size() : 0)
    {
    }

    bool next(Line& line)
    {
        const qsizetype size = m_bytes.size();
        if (m_pos >= size)
            return false;
        const char* data = m_bytes.constData();
        line = Line();
        line.begin = m_pos;
        qsizetype e = m_pos;
        while (e < size && data[e] != '\r' && data[e] != '\n')
            ++e;
        line.end = e;
        if (e < size)
            e += (data[e] == '\r' && e + 1 < size && data[e + 1] == '\n') ? 2 : 1;
        line.next = m_pos = e;
        classify(line);
        return true;
    }

private:
    void classify(Line& line) const
    {
        const char* data = m_bytes.constData();
        qsizetype i = line.begin;
        while (i < line.end && isBlank(data[i]))
            ++i;
        if (i == line.end)
            return;
        if (data[i] == ';') {
            line.kind = Line::Comment;
            return;
        }
        if (data[i] == '[') {
            // The name ends at the first ']' (or the end of the line); the rest is ignored.
            qsizetype j = i + 1;
            while (j < line.end && data[j] != ']')
                j += text::charLength(data + j, data + line.end, m_enc);
            j = std::min(j, line.end);
            line.kind = Line::Section;
            trim(i + 1, j, line.nameBegin, line.nameEnd);
            return;
        }
        qsizetype eq = i;
        while (eq < line.end && data[eq] != '=')
            ++eq; // '=' is never a byte inside a GBK or UTF-8 character
        if (eq == line.end)
            return;
        line.kind = Line::Key;
        line.equals = eq;
        trim(i, eq, line.nameBegin, line.nameEnd);
        trim(eq + 1, line.end, line.valueBegin, line.valueEnd);
    }

    void trim(qsizetype b, qsizetype e, qsizetype& outB, qsizetype& outE) const
    {
        const char* data = m_bytes.constData();
        while (b < e && isBlank(data[b]))
            ++b;
        while (e > b && isBlank(data[e - 1]))
            --e;
        outB = b;
        outE = e;
    }

    const QByteArray& m_bytes;
    Encoding m_enc;
    qsizetype m_pos;
};

// Names given by the caller lose leading and trailing spaces only, as with the Windows API.
QString trimSpaces(const QString& s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && s.at(b) == QLatin1Char(' '))
        ++b;
    while (e > b && s.at(e - 1) == QLatin1Char(' '))
        --e;
    return s.mid(b, e - b);
}

// Compares a name in the file with a wanted name, case-insensitively (Unicode simple folding).
class NameMatcher {
public:
    NameMatcher(const QString& wanted, text::Codec& codec)
        : m_wanted(wanted)
        , m_codec(codec)
    {
        for (QChar c : wanted) {
            if (c.unicode() >= 0x80) {
                m_wantedAscii = false;
                break;
            }
        }
        if (m_wantedAscii)
            m_wantedLatin1 = wanted.toLatin1();
    }

    bool matches(const QByteArray& bytes, qsizetype b, qsizetype e) const
    {
        const QByteArrayView name(bytes.constData() + b, e - b);
        bool ascii = true;
        for (char c : name) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                ascii = false;
                break;
            }
        }
        if (ascii && m_wantedAscii)
            return name.compare(m_wantedLatin1, Qt::CaseInsensitive) == 0;
        return m_codec.decode(name.data(), name.size()).compare(m_wanted, Qt::CaseInsensitive) == 0;
    }

private:
    QString m_wanted;
    text::Codec& m_codec;
    bool m_wantedAscii = true;
    QByteArray m_wantedLatin1;
};

struct Location {
    bool sectionFound = false;
    Line sectionLine; // the header of the first section of that name
    Line lastKeyLine; // the last key line of that section (the header when it has none)
    bool keyFound = false;
    Line keyLine; // the first key line of that name in that section
};

Location locate(
    const QByteArray& bytes, text::Codec& codec, const QString& section, const QString& key)
{
    Location loc;
    const NameMatcher sectionMatcher(trimSpaces(section), codec);
    const NameMatcher keyMatcher(trimSpaces(key), codec);
    LineScanner scanner(bytes, codec.encoding());
    Line line;
    bool inSection = false;
    while (scanner.next(line)) {
        if (line.kind == Line::Section) {
            if (inSection)
                break; // only the first section of a name counts
            if (sectionMatcher.matches(bytes, line.nameBegin, line.nameEnd)) {
                inSection = true;
                loc.sectionFound = true;
                loc.sectionLine = line;
                loc.lastKeyLine = line;
            }
            continue;
        }
        if (!inSection || line.kind != Line::Key)
            continue;
        loc.lastKeyLine = line;
        if (!loc.keyFound && keyMatcher.matches(bytes, line.nameBegin, line.nameEnd)) {
            loc.keyFound = true;
            loc.keyLine = line;
        }
    }
    return loc;
}

QByteArray firstLineBreak(const QByteArray& bytes)
{
    const qsizetype i = bytes.indexOf('\n');
    const qsizetype j = bytes.indexOf('\r');
    if (j >= 0 && (i < 0 || j < i))
        return (j + 1 < bytes.size() && bytes.at(j + 1) == '\n') ? QByteArrayLiteral("\r\n")
                                                                 : QByteArrayLiteral("\r");
    if (i >= 0)
        return QByteArrayLiteral("\n");
    return QByteArrayLiteral("\r\n");
}

void refuseIf(bool bad, const QString& what, const QString& text)
{
    if (bad) {
        throw ProfileError(QStringLiteral("%1 \"%2\" cannot be stored in a profile file")
                               .arg(what, text)
                               .toStdString());
    }
}

bool hasLineBreakOrNul(const QString& s)
{
    return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n'))
        || s.contains(QChar(u'\0'));
}

QByteArray encoded(text::Codec& codec, const QString& s)
{
    std::optional<QByteArray> bytes = codec.encode(s);
    if (!bytes) {
        throw ProfileError(QStringLiteral("\"%1\" cannot be written in the file's encoding (%2)")
                               .arg(s,
                                   codec.encoding() == Encoding::Gbk ? QStringLiteral("GBK")
                                                                     : QStringLiteral("UTF-8"))
                               .toStdString());
    }
    return *std::move(bytes);
}

} // namespace

std::optional<QString> findValue(
    const QByteArray& bytes, const QString& section, const QString& key, int maxValueBytes)
{
    const Encoding enc = text::detectEncoding(bytes);
    text::Codec codec(enc);
    const Location loc = locate(bytes, codec, section, key);
    if (!loc.keyFound)
        return std::nullopt;

    const char* data = bytes.constData();
    qsizetype b = loc.keyLine.valueBegin;
    qsizetype e = loc.keyLine.valueEnd;
    if (e - b >= 2 && data[b] == data[e - 1] && (data[b] == '"' || data[b] == '\'')) {
        ++b;
        --e;
    }
    // The value reached its reader as a C string.
    for (qsizetype i = b; i < e; ++i) {
        if (data[i] == '\0') {
            e = i;
            break;
        }
    }
    if (e - b > maxValueBytes) {
        qsizetype cut = b;
        while (cut < e) {
            const int n = text::charLength(data + cut, data + e, enc);
            if (cut + n - b > maxValueBytes)
                break;
            cut += n;
        }
        e = cut;
    }
    return codec.decode(data + b, e - b);
}

QByteArray withValue(
    const QByteArray& bytes, const QString& section, const QString& key, const QString& value)
{
    const QString sectionName = trimSpaces(section);
    const QString keyName = trimSpaces(key);
    refuseIf(hasLineBreakOrNul(sectionName) || sectionName.contains(QLatin1Char(']')),
        QStringLiteral("section"), sectionName);
    refuseIf(hasLineBreakOrNul(keyName) || keyName.contains(QLatin1Char('='))
            || keyName.startsWith(QLatin1Char(';')) || keyName.startsWith(QLatin1Char('[')),
        QStringLiteral("key"), keyName);
    refuseIf(hasLineBreakOrNul(value), QStringLiteral("value"), value);

    const Encoding enc = text::detectEncoding(bytes);
    text::Codec codec(enc);
    const QByteArray encodedValue = encoded(codec, value);
    const QByteArray lineBreak = firstLineBreak(bytes);
    const Location loc = locate(bytes, codec, sectionName, keyName);

    QByteArray out = bytes;
    if (loc.keyFound) {
        // Keep the key as spelled, the blanks around '=' and the line break; replace the value.
        const Line& line = loc.keyLine;
        qsizetype valueStart = line.equals + 1;
        while (valueStart < line.end && isBlank(bytes.at(valueStart)))
            ++valueStart;
        if (line.next == line.end)
            out.insert(line.end, lineBreak);
        out.replace(valueStart, line.end - valueStart, encodedValue);
        return out;
    }
    const QByteArray keyLine = encoded(codec, keyName) + '=' + encodedValue + lineBreak;
    if (loc.sectionFound) {
        const Line& after = loc.lastKeyLine;
        QByteArray insertion = keyLine;
        if (after.next == after.end)
            insertion.prepend(lineBreak);
        out.insert(after.next, insertion);
        return out;
    }
    const qsizetype contentStart = enc == Encoding::Utf8Bom ? text::utf8Bom().size() : 0;
    if (out.size() > contentStart && !out.endsWith('\n') && !out.endsWith('\r'))
        out += lineBreak;
    out += '[' + encoded(codec, sectionName) + ']' + lineBreak + keyLine;
    return out;
}

} // namespace profile
