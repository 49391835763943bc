// The transfer of one listed file.
#include "update/fetch_file.h"

#include "platform/platform.h"
#include "sign/sha256_pipe.h"

#include <QDir>
#include <QFileInfo>

namespace {

qint64 download(
    const QString& tempCopy, const Retrieval& retrieve, const FtpClient::DataObserver& observer)
{
    // A name with a folder part lands in that folder of the private temp folder.
    const QString tempFolder = QFileInfo(tempCopy).absolutePath();
    if (!QDir().mkpath(tempFolder))
        throw Exception("cannot create " + tempFolder.toStdString());
    try {
        retrieve(observer);
    } catch (const FtpOversizeError&) {
        return -1;
    }
    return QFileInfo(tempCopy).size();
}

} // namespace

bool makeDurable(const QString& tempCopy)
{
    try {
        return platform::syncFileData(QDir::toNativeSeparators(tempCopy).toStdString());
    } catch (const Exception&) {
        // The install syncs what could not be synced here, and reports what it cannot.
        return false;
    }
}

Download fetchInto(
    const QString& tempCopy, bool hashed, const Retrieval& retrieve, bool syncWhenDone)
{
    Download fetched;
    // A signed release's file is hashed while it arrives, not read a second time.
    if (!hashed) {
        fetched.received = download(tempCopy, retrieve, {});
    } else {
        Sha256Pipe hash;
        fetched.received = download(tempCopy, retrieve, [&hash](QByteArrayView bytes) {
            hash.update(bytes.data(), std::size_t(bytes.size()));
        });
        fetched.sha256 = QString::fromStdString(hash.hexFinal());
    }
    // A download stopped for its size is never installed: it is not worth a sync.
    if (syncWhenDone && fetched.received >= 0)
        fetched.durable = makeDurable(tempCopy);
    return fetched;
}

Download fetchFile(FtpClient& ftp, const QString& serverPath, const QString& tempCopy,
    qint64 promised, bool hashed)
{
    // Not synced here: this runs on the window's thread, and the install syncs beside it.
    return fetchInto(
        tempCopy, hashed,
        [&](const FtpClient::DataObserver& observer) {
            ftp.Get(serverPath, tempCopy, promised, observer);
        },
        false);
}
