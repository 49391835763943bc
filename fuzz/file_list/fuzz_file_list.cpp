// libFuzzer target for the file list reader: any bytes load or fail with FileListError, and every
// value of a loaded list reads or fails with FileListError, never anything else.
#include "io/file_list.h"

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
    FileList list;
    try {
        list.loadFromData(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    } catch (const FileListError&) {
        check(list.RecordCount() == 0 && list.Eof());
        return 0;
    }
    const QStringList fields = list.fieldNames();
    qsizetype seen = 0;
    for (list.First(); !list.Eof(); list.Next(), ++seen) {
        for (const QString& name : fields) {
            const FileListField f = list.FieldByName(name);
            try {
                const QString s = f.AsString();
                check(!f.isNull() || s.isEmpty());
            } catch (const FileListError&) {
            }
            try {
                const qint32 i = f.AsInteger();
                check(!f.isNull() || i == 0);
            } catch (const FileListError&) {
            }
            try {
                const QDateTime d = f.AsDateTime();
                check(f.isNull() != d.isValid());
            } catch (const FileListError&) {
            }
        }
        try {
            list.FieldByName(QStringLiteral("filename"));
        } catch (const FileListError&) {
        }
    }
    check(seen == list.RecordCount());
    return 0;
}
