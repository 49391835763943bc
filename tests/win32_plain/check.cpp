// The runner of the check harness: the registered cases in order of registration, one line per
// case, every failure with its place, and a summary.
#include "check.h"

#include <cstdio>
#include <exception>

namespace check {

namespace {

// Collects cases as static Registrar objects are constructed, then runs them one after another
// when runAll is called. Checks report through fail, which raises a failure count that runAll
// resets before each case and reads after it. RowScope swaps the current row name in and out, so
// failure and skip lines can name the row without passing it along.
struct Case {
    const char* name;
    CaseFunction run;
};

std::vector<Case>& cases()
{
    // Built on first use, because registrars in other source files may run before this file's own
    // globals are initialized.
    static std::vector<Case> all;
    return all;
}

std::string g_row;
int g_failures = 0;

std::string hex(unsigned value, int digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out(std::size_t(digits), '0');
    // Fills from the lowest digit backwards, so the width is fixed: hex(0x1F, 4) gives "001F", and
    // higher bits that do not fit are dropped.
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        out[std::size_t(i)] = kDigits[value & 0xF];
    return out;
}

} // namespace

Registrar::Registrar(const char* name, CaseFunction run)
{
    cases().push_back({ name, run });
}

RowScope::RowScope(std::string name)
    : m_previous(std::move(g_row))
{
    g_row = std::move(name);
}

// Also runs while an exception unwinds, so nested scopes restore the outer row and runAll's
// handlers see no stale one.
RowScope::~RowScope()
{
    g_row = std::move(m_previous);
}

void fail(const char* file, int line, const std::string& what)
{
    // Only counts and prints; ending the row or case is left to the throw in REQUIRE.
    ++g_failures;
    std::string where = file;
    const std::size_t slash = where.find_last_of("\\/");
    if (slash != std::string::npos)
        where.erase(0, slash + 1);
    const std::string row = g_row.empty() ? std::string() : " [" + describe(g_row) + "]";
    std::fprintf(
        stdout, "    FAILED%s at %s:%d: %s\n", row.c_str(), where.c_str(), line, what.c_str());
    std::fflush(stdout);
}

// Leaves the counters alone: a case whose rows were all skipped still passes.
void noteSkippedRow(const std::string& why)
{
    std::fprintf(stdout, "    SKIP [%s]: %s\n", describe(g_row).c_str(), why.c_str());
    std::fflush(stdout);
}

std::string describe(std::string_view bytes)
{
    std::string out = "\"";
    for (const char c : bytes) {
        // A plain char may be negative, which would break the range test and the hex digits; byte
        // 0xE5 becomes \xE5.
        const auto u = static_cast<unsigned char>(c);
        if (u == '"' || u == '\\')
            out += std::string("\\") + c;
        else if (u >= 0x20 && u < 0x7F)
            out += c;
        else
            out += "\\x" + hex(u, 2);
    }
    return out + "\"";
}

std::string describe(std::u16string_view text)
{
    std::string out = "u\"";
    for (const char16_t c : text) {
        if (c == u'"' || c == u'\\')
            out += std::string("\\") + char(c);
        else if (c >= 0x20 && c < 0x7F)
            out += char(c);
        else
            out += "\\u" + hex(c, 4);
    }
    return out + "\"";
}

std::string describe(const std::vector<std::string>& list)
{
    std::string out = "{";
    for (std::size_t i = 0; i < list.size(); ++i)
        out += (i ? ", " : " ") + describe(list[i]);
    return out + " }";
}

int runAll(std::string_view filter)
{
    int failed = 0;
    int skipped = 0;
    int run = 0;
    for (const Case& c : cases()) {
        if (!filter.empty() && std::string_view(c.name).find(filter) == std::string_view::npos)
            continue;
        ++run;
        g_failures = 0;
        g_row.clear();
        std::fprintf(stdout, "%s\n", c.name);
        std::fflush(stdout);
        std::string skip;
        try {
            // An Abort needs no handling, since REQUIRE has already recorded its failure.
            c.run();
        } catch (const Abort&) {
        } catch (const Skipped& s) {
            skip = s.why;
        } catch (const std::exception& e) {
            fail(__FILE__, __LINE__, std::string("unexpected exception: ") + e.what());
        } catch (...) {
            fail(__FILE__, __LINE__, "unexpected exception of an unknown type");
        }
        // Failures are tested first, so a case that fails a CHECK and then skips counts as failed.
        if (g_failures > 0) {
            ++failed;
            std::fprintf(stdout, "FAIL  %s (%d failed checks)\n", c.name, g_failures);
        } else if (!skip.empty()) {
            ++skipped;
            std::fprintf(stdout, "SKIP  %s: %s\n", c.name, skip.c_str());
        } else {
            std::fprintf(stdout, "PASS  %s\n", c.name);
        }
        std::fflush(stdout);
    }
    std::fprintf(stdout, "\n%d cases: %d passed, %d failed, %d skipped\n", run,
        run - failed - skipped, failed, skipped);
    if (run == 0)
        std::fprintf(stdout, "no case matches the filter\n");
    // Running nothing is an error too, so a mistyped filter cannot look like success.
    return failed > 0 || run == 0 ? 1 : 0;
}

} // namespace check
