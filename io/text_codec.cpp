// Encoding detection and conversion for UTF-8, GBK and UTF-16 file text. GBK goes through Qt's
// codec here; this is the one place a platform code page would take its place.
#include "io/text_codec.h"

#include "compat/qt_compat.h"
#include "platform/platform.h"

namespace text {

namespace {

bool isAscii(const QByteArray& bytes)
{
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

} // namespace

const QByteArray& utf8Bom()
{
    static const QByteArray bom("\xEF\xBB\xBF", 3);
    return bom;
}

// Qt's decoder alone cannot tell a GBK file apart reliably, so the check is done here.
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
    if (bytes.startsWith(utf8Bom()))
        return Encoding::Utf8Bom;
    if (!isAscii(bytes) && isValidUtf8(bytes))
        return Encoding::Utf8;
    return Encoding::Gbk;
}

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

Codec::Codec(Encoding enc)
    : m_enc(enc)
{
}

Codec::~Codec() = default;

QString Codec::decode(const char* p, qsizetype n)
{
    if (m_enc != Encoding::Gbk) {
        // QString::fromUtf8 drops a byte order mark at the start of what it decodes. Inside a
        // file those bytes belong to a name or a value, as they do when the file is read as GBK,
        // so a name never matches in one encoding and not in the other for their sake.
        QStringDecoder utf8(QStringConverter::Utf8,
            QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
        return utf8.decode(QByteArrayView(p, n));
    }
    makeGbk();
    if (m_systemGbk) {
        const std::optional<std::u16string> text
            = platform::gbkToUtf16(std::string_view(p, static_cast<std::size_t>(n)), true);
        return text ? QString::fromStdU16String(*text) : QString();
    }
    m_decoder->resetState();
    return m_decoder->decode(QByteArrayView(p, n));
}

std::optional<QByteArray> Codec::encode(const QString& text)
{
    QByteArray bytes;
    if (m_enc != Encoding::Gbk) {
        bytes = text.toUtf8();
    } else {
        makeGbk();
        if (m_systemGbk) {
            const std::optional<std::string> encoded = platform::utf16ToGbk(text.toStdU16String());
            if (!encoded)
                return std::nullopt;
            bytes = QByteArray::fromStdString(*encoded);
        } else {
            m_encoder->resetState();
            bytes = m_encoder->encode(text);
        }
    }
    // A character without a form comes back as a substitute; the round trip shows it.
    if (decode(bytes.constData(), bytes.size()) != text)
        return std::nullopt;
    return bytes;
}

void Codec::makeGbk()
{
    if (m_decoder)
        return;
    m_decoder = std::make_unique<QStringDecoder>("GBK");
    m_encoder = std::make_unique<QStringEncoder>("GBK");
    // Qt converts GBK through ICU; a Qt built without it (the Windows program's) leaves GBK to
    // the system's own converter for code page 936.
    m_systemGbk = !m_decoder->isValid() || !m_encoder->isValid();
    if (m_systemGbk && !platform::gbkToUtf16("GBK"))
        throw TextCodecError("this build has no GBK codec");
}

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
    QChar* out = text.data();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + 2;
    for (qsizetype i = 0; i < units; ++i, p += 2) {
        out[i] = QChar(kind == Utf16::LittleEndian ? char16_t(p[0] | (p[1] << 8))
                                                   : char16_t((p[0] << 8) | p[1]));
    }
    return utf8Bom() + text.toUtf8();
}

QByteArray utf8ToUtf16(const QByteArray& utf8WithBom, Utf16 kind)
{
    const QString text = QString::fromUtf8(utf8WithBom.mid(utf8Bom().size()));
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

} // namespace text
