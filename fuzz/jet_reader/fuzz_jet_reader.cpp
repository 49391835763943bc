// libFuzzer target for the Jet table reader: any bytes read as a table or fail with JetError,
// never anything else, and a table read has as many values in each row as it has columns.
#include "io/jet_reader.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const JetFormat format = jetFormatOfData(bytes);
    for (const char* name : { "updates", "other" }) {
        try {
            const JetTable table = readJetTableData(bytes, QString::fromLatin1(name));
            check(format == JetFormat::Jet4 || format == JetFormat::Ace);
            for (const QVariantList& row : table.rows)
                check(row.size() == table.columns.size());
        } catch (const JetError&) {
        }
    }
    return 0;
}
