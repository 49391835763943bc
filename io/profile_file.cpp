// The profile-file reader and writer: line scanning over the raw bytes, the Windows lookup rules,
// GBK/UTF-8 text, and the edit that touches one line only.
#include "io/profile_file.h"

#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

namespace {

// Files larger than this are not profile files anyone wrote by hand; refusing them keeps a bad
// file from exhausting memory.
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

enum class Encoding { Gbk, Utf8, Utf8Bom };

const QByteArray kUtf8Bom("\xEF\xBB\xBF", 3);

bool isBlank(char c)
{
    // GetPrivateProfileString trims space, tab and vertical tab around names and values.
    return c == ' ' || c == '\t' || c == '\v';
}

bool isAscii(const QByteArray& bytes)
{
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Qt's decoder alone
// cannot tell a GBK file apart reliably, so the check is done here.
bool isValidUtf8(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        unsigned char lo = 0x80, hi = 0xBF; // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        if (end - p < n)
            return false;
        if (p[1] < lo || p[1] > hi)
            return false;
        for (int i = 2; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
        }
        p += n;
    }
    return true;
}

Encoding detectEncoding(const QByteArray& bytes)
{
    if (bytes.startsWith(kUtf8Bom))
        return Encoding::Utf8Bom;
    if (!isAscii(bytes) && isValidUtf8(bytes))
        return Encoding::Utf8;
    return Encoding::Gbk;
}

// The length in bytes of the character that starts at p, so that delimiters are only looked for
// at character starts (a GBK trail byte may be ']') and a cut never splits a character.
int charLength(const char* p, const char* end, Encoding enc)
{
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80)
        return 1;
    if (enc == Encoding::Gbk) {
        if (c >= 0x81 && c <= 0xFE && p + 1 < end) {
            const auto t = static_cast<unsigned char>(p[1]);
            if (t >= 0x40 && t <= 0xFE && t != 0x7F)
                return 2;
        }
        return 1;
    }
    const int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    for (int i = 1; i < n; ++i) {
        if (p + i >= end || (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80)
            return i;
    }
    return n;
}

// Text conversion for one file's encoding.
class Codec {
public:
    explicit Codec(Encoding enc)
        : m_enc(enc)
    {
    }

    QString decode(const char* p, qsizetype n)
    {
        if (m_enc != Encoding::Gbk)
            return QString::fromUtf8(p, n);
        gbk();
        m_decoder->resetState();
        return m_decoder->decode(QByteArrayView(p, n));
    }

    // The bytes of `text` in this encoding; throws when a character has no form in it.
    QByteArray encode(const QString& text)
    {
        QByteArray bytes;
        if (m_enc != Encoding::Gbk) {
            bytes = text.toUtf8();
        } else {
            gbk();
            m_encoder->resetState();
            bytes = m_encoder->encode(text);
        }
        if (decode(bytes.constData(), bytes.size()) != text) {
            throw ProfileError(
                QStringLiteral("\"%1\" cannot be written in the file's encoding (%2)")
                    .arg(text,
                        m_enc == Encoding::Gbk ? QStringLiteral("GBK") : QStringLiteral("UTF-8"))
                    .toStdString());
        }
        return bytes;
    }

private:
    void gbk()
    {
        if (m_decoder)
            return;
        m_decoder = std::make_unique<QStringDecoder>("GBK");
        m_encoder = std::make_unique<QStringEncoder>("GBK");
        if (!m_decoder->isValid() || !m_encoder->isValid())
            throw ProfileError("this build of Qt has no GBK codec");
    }

    Encoding m_enc;
    std::unique_ptr<QStringDecoder> m_decoder;
    std::unique_ptr<QStringEncoder> m_encoder;
};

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
        , m_pos(enc == Encoding::Utf8Bom ? kUtf8Bom.size() : 0)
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
                j += charLength(data + j, data + line.end, m_enc);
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
    NameMatcher(const QString& wanted, Codec& codec)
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
    Codec& m_codec;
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
    const QByteArray& bytes, Encoding enc, Codec& codec, const QString& section, const QString& key)
{
    Location loc;
    const NameMatcher sectionMatcher(trimSpaces(section), codec);
    const NameMatcher keyMatcher(trimSpaces(key), codec);
    LineScanner scanner(bytes, enc);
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

std::string describe(const QString& path, const QString& why)
{
    return QStringLiteral("cannot write %1: %2").arg(path, why).toStdString();
}

// The file's own read-only mark (mode bits, or the Windows attribute), whoever is asking.
bool hasWriteBit(QFileDevice::Permissions p)
{
    return p & (QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther);
}

QByteArray readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw ProfileError(
            QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    }
    if (file.size() > kMaxFileBytes) {
        throw ProfileError(QStringLiteral("cannot read %1: larger than %2 bytes")
                               .arg(path)
                               .arg(kMaxFileBytes)
                               .toStdString());
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw ProfileError(
            QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    }
    return bytes;
}

// UTF-16 files (with their byte order mark, as Notepad's "Unicode" saves them; Windows reads the
// little-endian form) are handled as UTF-8 text with a byte order mark and converted back when
// written, so the line rules exist once.
enum class Utf16 { None, LittleEndian, BigEndian };

Utf16 utf16Kind(const QByteArray& bytes)
{
    if (bytes.startsWith("\xFF\xFE"))
        return Utf16::LittleEndian;
    if (bytes.startsWith("\xFE\xFF"))
        return Utf16::BigEndian;
    return Utf16::None;
}

QByteArray utf16ToUtf8(const QByteArray& bytes, Utf16 kind)
{
    const qsizetype units = (bytes.size() - 2) / 2;
    QString text(units, Qt::Uninitialized);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + 2;
    for (qsizetype i = 0; i < units; ++i, p += 2) {
        text[i] = QChar(kind == Utf16::LittleEndian ? char16_t(p[0] | (p[1] << 8))
                                                    : char16_t((p[0] << 8) | p[1]));
    }
    return kUtf8Bom + text.toUtf8();
}

QByteArray utf8ToUtf16(const QByteArray& utf8WithBom, Utf16 kind)
{
    const QString text = QString::fromUtf8(utf8WithBom.mid(kUtf8Bom.size()));
    QByteArray out(kind == Utf16::LittleEndian ? "\xFF\xFE" : "\xFE\xFF", 2);
    out.reserve(2 + 2 * text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += kind == Utf16::LittleEndian ? lo : hi;
        out += kind == Utf16::LittleEndian ? hi : lo;
    }
    return out;
}

// The bytes the line rules work on.
QByteArray parsableText(const QByteArray& bytes)
{
    const Utf16 kind = utf16Kind(bytes);
    return kind == Utf16::None ? bytes : utf16ToUtf8(bytes, kind);
}

} // namespace

struct ProfileFile::Data {
    QByteArray bytes; // the file as it is on disk
    QByteArray text; // the same, in the form the line rules read (see parsableText)
    bool exists = false;
};

ProfileFile::ProfileFile(const QString& path)
    : m_path(path)
    , d(std::make_shared<Data>())
{
    const QFileInfo info(path);
    if (!info.exists())
        return;
    if (info.isDir())
        throw ProfileError(
            QStringLiteral("cannot read %1: it is a folder").arg(path).toStdString());
    d->bytes = readWholeFile(path);
    d->text = parsableText(d->bytes);
    d->exists = true;
}

ProfileFile ProfileFile::fromData(const QByteArray& bytes)
{
    ProfileFile file;
    file.d = std::make_shared<Data>();
    file.d->bytes = bytes;
    file.d->text = parsableText(bytes);
    file.d->exists = true;
    return file;
}

bool ProfileFile::exists() const
{
    return d->exists;
}

QString ProfileFile::encodingOf(const QByteArray& bytes)
{
    switch (utf16Kind(bytes)) {
    case Utf16::LittleEndian:
        return QStringLiteral("UTF-16LE");
    case Utf16::BigEndian:
        return QStringLiteral("UTF-16BE");
    case Utf16::None:
        break;
    }
    return detectEncoding(bytes) == Encoding::Gbk ? QStringLiteral("GBK") : QStringLiteral("UTF-8");
}

QByteArray ProfileFile::data() const
{
    return d->bytes;
}

QString ProfileFile::readString(
    const QString& section, const QString& key, const QString& defaultValue) const
{
    std::optional<QString> v = value(section, key);
    return v ? *v : defaultValue;
}

std::optional<QString> ProfileFile::value(const QString& section, const QString& key) const
{
    const QByteArray& bytes = d->text;
    const Encoding enc = detectEncoding(bytes);
    Codec codec(enc);
    const Location loc = locate(bytes, enc, codec, section, key);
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
    if (e - b > kMaxValueBytes) {
        qsizetype cut = b;
        while (cut < e) {
            const int n = charLength(data + cut, data + e, enc);
            if (cut + n - b > kMaxValueBytes)
                break;
            cut += n;
        }
        e = cut;
    }
    return codec.decode(data + b, e - b);
}

QByteArray ProfileFile::withString(
    const QByteArray& bytes, const QString& section, const QString& key, const QString& value)
{
    const Utf16 kind = utf16Kind(bytes);
    if (kind == Utf16::None)
        return editText(bytes, section, key, value);
    const QByteArray text = utf16ToUtf8(bytes, kind);
    if (utf8ToUtf16(text, kind) != bytes) {
        throw ProfileError("the file is not valid UTF-16 text; writing it would change more than "
                           "the value");
    }
    return utf8ToUtf16(editText(text, section, key, value), kind);
}

QByteArray ProfileFile::editText(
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

    const Encoding enc = detectEncoding(bytes);
    Codec codec(enc);
    const QByteArray encodedValue = codec.encode(value);
    const QByteArray lineBreak = firstLineBreak(bytes);
    const Location loc = locate(bytes, enc, codec, sectionName, keyName);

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
    const QByteArray keyLine = codec.encode(keyName) + '=' + encodedValue + lineBreak;
    if (loc.sectionFound) {
        const Line& after = loc.lastKeyLine;
        QByteArray insertion = keyLine;
        if (after.next == after.end)
            insertion.prepend(lineBreak);
        out.insert(after.next, insertion);
        return out;
    }
    const qsizetype contentStart = enc == Encoding::Utf8Bom ? kUtf8Bom.size() : 0;
    if (out.size() > contentStart && !out.endsWith('\n') && !out.endsWith('\r'))
        out += lineBreak;
    out += '[' + codec.encode(sectionName) + ']' + lineBreak + keyLine;
    return out;
}

void ProfileFile::writeString(const QString& section, const QString& key, const QString& value)
{
    if (m_path.isEmpty())
        throw ProfileError("a profile held in memory cannot be written");
    const QFileInfo info(m_path);
    if (!info.exists() || info.isDir())
        throw ProfileError(describe(m_path, QStringLiteral("the file does not exist")));

    const QByteArray current = readWholeFile(m_path);
    const QByteArray updated = withString(current, section, key, value);

    // The read-only mark is honoured even where the OS would let us (root on POSIX), as
    // Windows refuses a read-only file to everyone; the same goes for a folder without write
    // permission, where the replacement file would have to be created.
    if (!hasWriteBit(info.permissions()) || !info.isWritable())
        throw ProfileError(describe(m_path, QStringLiteral("the file is read-only")));
    const QFileInfo folder(info.absolutePath());
    if (!hasWriteBit(folder.permissions()) || !folder.isWritable())
        throw ProfileError(describe(m_path, QStringLiteral("its folder is read-only")));

    const uint owner = info.ownerId();
    const uint group = info.groupId();
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        throw ProfileError(describe(m_path, file.errorString()));
    if (file.write(updated) != updated.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        throw ProfileError(describe(m_path, why));
    }
    if (!file.commit())
        throw ProfileError(describe(m_path, file.errorString()));
    if (owner != uint(-2) && group != uint(-2))
        platform::restoreFileOwner(info.canonicalFilePath().toStdString(), owner, group);
    d->bytes = updated;
    d->text = parsableText(updated);
    d->exists = true;
}

void ProfileFile::flush()
{
    // Every writeString has already replaced the file and synced it (QSaveFile::commit), so
    // there is nothing left in memory that the file lacks.
}
