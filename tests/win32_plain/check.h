// A small check harness for the tests that run without Qt (the Win32 platform layer under Wine):
// named cases, tables of rows, checks that name the file, line, row and values, and a non-zero
// exit when any case failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace check {

// Ends the current row (or the case, outside a table) after a failed REQUIRE.
struct Abort { };

// Ends the current case as skipped: what this system cannot show, said out loud.
struct Skipped {
    std::string why;
};

using CaseFunction = void (*)();

struct Registrar {
    Registrar(const char* name, CaseFunction run);
};

// Records a failure of the current case (and row).
void fail(const char* file, int line, const std::string& what);

// The row a failure is reported for; restored when the scope ends.
class RowScope {
public:
    explicit RowScope(std::string name);
    ~RowScope();
    RowScope(const RowScope&) = delete;
    RowScope& operator=(const RowScope&) = delete;

private:
    std::string m_previous;
};

// Says that the current row was skipped, and why.
void noteSkippedRow(const std::string& why);

// Runs `body` once for each row (anything with a `name`): a REQUIRE that fails in one row ends
// that row only, and every failure names its row. A row that SKIPs is said so; the others run.
template <class Rows, class Body> void eachRow(const Rows& rows, Body body)
{
    for (const auto& row : rows) {
        RowScope scope(row.name);
        try {
            body(row);
        } catch (const Abort&) {
        } catch (const Skipped& skipped) {
            noteSkippedRow(skipped.why);
        }
    }
}

// Printable forms of the values the checks compare: ASCII only, everything else escaped, so a
// console in any code page shows the message as it is.
std::string describe(std::string_view bytes);
std::string describe(std::u16string_view text);
std::string describe(const std::vector<std::string>& list);
inline std::string describe(const std::string& bytes)
{
    return describe(std::string_view(bytes));
}
inline std::string describe(const char* bytes)
{
    return describe(std::string_view(bytes));
}
inline std::string describe(const std::u16string& text)
{
    return describe(std::u16string_view(text));
}
inline std::string describe(const char16_t* text)
{
    return describe(std::u16string_view(text));
}
inline std::string describe(bool value)
{
    return value ? "true" : "false";
}
template <class T>
requires std::is_arithmetic_v<T> std::string describe(T value)
{
    return std::to_string(value);
}
template <class T> std::string describe(const std::optional<T>& value)
{
    return value ? describe(*value) : std::string("nullopt");
}
inline std::string describe(std::nullopt_t)
{
    return "nullopt";
}

// Runs every registered case whose name contains `filter` (all when empty); 0 when none failed.
int runAll(std::string_view filter);

} // namespace check

#define CHECK_CASE(name)                                                                           \
    static void name();                                                                            \
    static const ::check::Registrar name##Registrar(#name, name);                                  \
    static void name()

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::check::fail(__FILE__, __LINE__, "CHECK(" #condition ")");                            \
    } while (false)

// A check the rest of the row (or case) cannot go on without.
#define REQUIRE(condition)                                                                         \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::check::fail(__FILE__, __LINE__, "REQUIRE(" #condition ")");                          \
            throw ::check::Abort {};                                                               \
        }                                                                                          \
    } while (false)

#define CHECK_EQ(actual, expected)                                                                 \
    do {                                                                                           \
        const auto& checkActual_ = (actual);                                                       \
        const auto& checkExpected_ = (expected);                                                   \
        if (!(checkActual_ == checkExpected_))                                                     \
            ::check::fail(__FILE__, __LINE__,                                                      \
                "CHECK_EQ(" #actual ", " #expected "): got " + ::check::describe(checkActual_)     \
                    + ", expected " + ::check::describe(checkExpected_));                          \
    } while (false)

#define CHECK_THROWS(ExceptionType, expression)                                                    \
    do {                                                                                           \
        bool checkThrown_ = false;                                                                 \
        try {                                                                                      \
            (void)(expression);                                                                    \
        } catch (const ExceptionType&) {                                                           \
            checkThrown_ = true;                                                                   \
        } catch (...) {                                                                            \
            checkThrown_ = true;                                                                   \
            ::check::fail(__FILE__, __LINE__,                                                      \
                "CHECK_THROWS(" #ExceptionType ", " #expression "): threw something else");        \
        }                                                                                          \
        if (!checkThrown_)                                                                         \
            ::check::fail(__FILE__, __LINE__,                                                      \
                "CHECK_THROWS(" #ExceptionType ", " #expression "): did not throw");               \
    } while (false)

#define SKIP(why)                                                                                  \
    throw ::check::Skipped                                                                         \
    {                                                                                              \
        why                                                                                        \
    }
