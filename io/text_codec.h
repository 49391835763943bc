// The text encodings of files written on the machines the updater serves: detection of UTF-8,
// GBK and UTF-16 by their bytes, and conversion between those bytes and QString.
#pragma once

#include "io/exception.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

class QStringDecoder;
class QStringEncoder;

// Raised only when the build lacks a codec it needs (no GBK in Qt): a fault of the build, not of
// the data.
class TextCodecError : public Exception {
public:
    using Exception::Exception;
};

namespace text {

enum class Encoding { Gbk, Utf8, Utf8Bom };

// The UTF-8 byte order mark.
const QByteArray& utf8Bom();

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const QByteArray& bytes);

// UTF-8 when the bytes start with a UTF-8 byte order mark or are valid UTF-8 holding at least one
// byte above ASCII, GBK otherwise: plain ASCII counts as GBK, the code page these files are
// written in on the machines that use them.
Encoding detectEncoding(const QByteArray& bytes);

// The length in bytes of the character that starts at p (never past end), so that callers look
// for delimiters only at character starts (a GBK trail byte may be ']') and never split one.
int charLength(const char* p, const char* end, Encoding enc);

// Conversion between QString and one encoding's bytes. GBK converters are made on first use.
class Codec {
public:
    explicit Codec(Encoding enc);
    ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    Encoding encoding() const { return m_enc; }
    QString decode(const char* p, qsizetype n);
    // The bytes of `text`, or nullopt when a character has no form in this encoding.
    std::optional<QByteArray> encode(const QString& text);

private:
    void makeGbk();

    Encoding m_enc;
    std::unique_ptr<QStringDecoder> m_decoder;
    std::unique_ptr<QStringEncoder> m_encoder;
    bool m_systemGbk = false; // Qt has no GBK codec: the platform converts
};

// UTF-16 text with its byte order mark, as Notepad's "Unicode" saves it.
enum class Utf16 { None, LittleEndian, BigEndian };

Utf16 utf16Kind(const QByteArray& bytes);
// UTF-16 text (with its byte order mark) as UTF-8 with a byte order mark, and back. Text that
// is not valid UTF-16 does not come back unchanged; callers that write compare the round trip.
QByteArray utf16ToUtf8(const QByteArray& bytes, Utf16 kind);
QByteArray utf8ToUtf16(const QByteArray& utf8WithBom, Utf16 kind);

} // namespace text
