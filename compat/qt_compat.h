// The Qt interfaces that differ between Qt 6 (the Linux build) and Qt 5.15 (the Windows program,
// which must run on Windows 7 and on 32-bit Windows): on Qt 6 the real classes; on Qt 5 small
// stand-ins with just the members this code uses, and the same behaviour. The rest of the code
// never asks which Qt it is built against.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QLibraryInfo>
#include <QString>
#include <QStringView>
#include <QTextStream>
#include <QVariant>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)

#include <QByteArrayView>
#include <QStringDecoder>
#include <QStringEncoder>

namespace qtcompat {

inline QString translationsPath()
{
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

// Called before the application object is made. Qt 6 always scales windows on high-DPI screens.
inline void scaleForHighDpi() { }

// True for a variant without a value (no type, or a type and no value), not for a value that is
// empty or null itself, such as QString().
inline bool isNull(const QVariant& value)
{
    return value.isNull();
}

inline void setUtf8(QTextStream& stream)
{
    stream.setEncoding(QStringConverter::Utf8);
}

// Opens `file` for writing as a new file (it must not exist yet) with `permissions`.
inline bool openNewFile(QFile& file, QFileDevice::Permissions permissions)
{
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions);
}

} // namespace qtcompat

#else

#include <QTextCodec>
#ifdef QT_GUI_LIB
#include <QGuiApplication>
#endif
#include <algorithm>
#include <cstring>
#include <memory>

// A view of bytes: a pointer and a size, with the members of Qt 6's class that this code calls.
class QByteArrayView {
public:
    constexpr QByteArrayView() noexcept = default;
    constexpr QByteArrayView(const char* data, qsizetype size) noexcept
        : m_data(data)
        , m_size(size)
    {
    }
    QByteArrayView(const QByteArray& bytes) noexcept
        : m_data(bytes.constData())
        , m_size(bytes.size())
    {
    }
    QByteArrayView(const char* text) noexcept
        : m_data(text)
        , m_size(text ? qsizetype(std::strlen(text)) : 0)
    {
    }

    constexpr const char* data() const noexcept { return m_data; }
    constexpr const char* constData() const noexcept { return m_data; }
    constexpr qsizetype size() const noexcept { return m_size; }
    constexpr bool isEmpty() const noexcept { return m_size == 0; }
    constexpr bool empty() const noexcept { return m_size == 0; }
    constexpr char operator[](qsizetype i) const { return m_data[i]; }
    constexpr char at(qsizetype i) const { return m_data[i]; }
    constexpr const char* begin() const noexcept { return m_data; }
    constexpr const char* end() const noexcept { return m_data + m_size; }

    constexpr QByteArrayView sliced(qsizetype pos) const
    {
        return QByteArrayView(m_data + pos, m_size - pos);
    }
    constexpr QByteArrayView sliced(qsizetype pos, qsizetype n) const
    {
        return QByteArrayView(m_data + pos, n);
    }
    constexpr QByteArrayView first(qsizetype n) const { return QByteArrayView(m_data, n); }
    constexpr QByteArrayView last(qsizetype n) const
    {
        return QByteArrayView(m_data + m_size - n, n);
    }
    constexpr QByteArrayView chopped(qsizetype n) const
    {
        return QByteArrayView(m_data, m_size - n);
    }

    QByteArray toByteArray() const { return QByteArray(m_data, int(m_size)); }

    int compare(QByteArrayView other, Qt::CaseSensitivity cs = Qt::CaseSensitive) const noexcept
    {
        if (cs == Qt::CaseInsensitive)
            return qstrnicmp(m_data, m_size, other.m_data, other.m_size);
        const qsizetype common = std::min(m_size, other.m_size);
        const int c = common == 0 ? 0 : std::memcmp(m_data, other.m_data, std::size_t(common));
        return c != 0 ? c : m_size < other.m_size ? -1 : m_size > other.m_size ? 1 : 0;
    }

    friend bool operator==(QByteArrayView a, QByteArrayView b) noexcept
    {
        return a.m_size == b.m_size
            && (a.m_size == 0 || std::memcmp(a.m_data, b.m_data, a.m_size) == 0);
    }
    friend bool operator!=(QByteArrayView a, QByteArrayView b) noexcept { return !(a == b); }

private:
    const char* m_data = nullptr;
    qsizetype m_size = 0;
};

inline uint qHash(QByteArrayView key, uint seed = 0) noexcept
{
    return qHashBits(key.data(), std::size_t(key.size()), seed);
}

// Qt 6's text converters over Qt 5's codecs: UTF-8, and other encodings by name.
class QStringConverter {
public:
    enum Encoding { Utf8 };
    enum class Flag { Default = 0, Stateless = 0x1, ConvertInitialBom = 0x8 };
    Q_DECLARE_FLAGS(Flags, Flag)

    QStringConverter(const QStringConverter&) = delete;
    QStringConverter& operator=(const QStringConverter&) = delete;

    bool isValid() const { return m_codec != nullptr; }
    void resetState()
    {
        const QTextCodec::ConversionFlags flags = m_flags.testFlag(Flag::ConvertInitialBom)
            ? QTextCodec::IgnoreHeader
            : QTextCodec::DefaultConversion;
        m_state = std::make_unique<QTextCodec::ConverterState>(flags);
    }

protected:
    QStringConverter(Encoding, Flags flags)
        : m_codec(QTextCodec::codecForMib(106)) // UTF-8
        , m_flags(flags)
    {
        resetState();
    }
    // Qt 6 converts encodings other than UTF-8 only through ICU, which the Windows Qt is built
    // without; Qt 5 would convert GBK there with tables of its own, not with the system's code
    // page 936 that the Windows program follows. So it finds no converter by name there, as with
    // Qt 6, and its callers take the system's.
    explicit QStringConverter(const char* name)
#ifdef Q_OS_WIN
        : m_codec(nullptr)
#else
        : m_codec(QTextCodec::codecForName(name))
#endif
    {
        Q_UNUSED(name)
        resetState();
    }
    ~QStringConverter() = default;

    QTextCodec* m_codec;
    Flags m_flags = Flag::Default;
    std::unique_ptr<QTextCodec::ConverterState> m_state;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(QStringConverter::Flags)

class QStringDecoder : public QStringConverter {
public:
    explicit QStringDecoder(Encoding encoding, Flags flags = Flag::Default)
        : QStringConverter(encoding, flags)
    {
    }
    explicit QStringDecoder(const char* name)
        : QStringConverter(name)
    {
    }

    QString decode(QByteArrayView bytes)
    {
        if (!m_codec)
            return QString();
        QString text = m_codec->toUnicode(bytes.data(), int(bytes.size()), m_state.get());
        if (m_flags.testFlag(Flag::Stateless)) {
            // An incomplete sequence at the end is not kept for a next call: each of its bytes
            // stands for one replacement character, as in Qt 6.
            text.append(QString(m_state->remainingChars, QChar::ReplacementCharacter));
            resetState();
        }
        return text;
    }
};

class QStringEncoder : public QStringConverter {
public:
    explicit QStringEncoder(const char* name)
        : QStringConverter(name)
    {
    }

    QByteArray encode(QStringView text)
    {
        if (!m_codec)
            return QByteArray();
        return m_codec->fromUnicode(text.data(), int(text.size()), m_state.get());
    }
};

namespace qtcompat {

inline QString translationsPath()
{
    return QLibraryInfo::location(QLibraryInfo::TranslationsPath);
}

#ifdef QT_GUI_LIB
// Called before the application object is made: scales windows and images on high-DPI screens by
// the screen's exact factor, as Qt 6 always does. Qt 5 leaves them at one device pixel per pixel
// (while it tells Windows that the program handles DPI itself), so the fixed-size window would
// come out small at 150 %.
inline void scaleForHighDpi()
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}
#endif

// Qt 6's QVariant::isNull (for the types this code keeps in variants): Qt 5's also asks the
// value, so that QVariant(QString()) counted as null there.
inline bool isNull(const QVariant& value)
{
    return !value.isValid() || value.data_ptr().is_null || value.userType() == QMetaType::Nullptr;
}

inline void setUtf8(QTextStream& stream)
{
    stream.setCodec("UTF-8");
}

// Qt 5 cannot create a file with given permissions: they are set once it exists, before anything
// is written into it. On Windows neither Qt 5 nor this sets an access list: the file has its
// folder's. So never for a secret: platform::createPrivateFile makes a file private from its
// first instant.
inline bool openNewFile(QFile& file, QFileDevice::Permissions permissions)
{
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    if (file.setPermissions(permissions))
        return true;
    file.close();
    file.remove();
    return false;
}

} // namespace qtcompat

// Qt Test's check that a statement throws an exception of a given type, by its Qt 6 name (Qt 5's
// QVERIFY_EXCEPTION_THROWN takes the statement first and no commas in it). For the tests, which
// include <QTest>.
#define QVERIFY_THROWS_EXCEPTION(exceptiontype, ...)                                               \
    do {                                                                                           \
        try {                                                                                      \
            try {                                                                                  \
                __VA_ARGS__;                                                                       \
                QTest::qFail("Expected exception of type " #exceptiontype                          \
                             " to be thrown but no exception caught",                              \
                    __FILE__, __LINE__);                                                           \
                return;                                                                            \
            } catch (const exceptiontype&) {                                                       \
            }                                                                                      \
        } catch (const std::exception& e) {                                                        \
            QTest::qFail(QByteArray("Expected exception of type " #exceptiontype                   \
                                    " to be thrown but std::exception caught with message: ")      \
                             .append(e.what())                                                     \
                             .constData(),                                                         \
                __FILE__, __LINE__);                                                               \
            return;                                                                                \
        } catch (...) {                                                                            \
            QTest::qFail("Expected exception of type " #exceptiontype                              \
                         " to be thrown but unknown exception caught",                             \
                __FILE__, __LINE__);                                                               \
            throw;                                                                                 \
        }                                                                                          \
    } while (false)

#endif
