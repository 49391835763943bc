// The transfer of one listed file.
#include "update/fetch_file.h"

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

Download fetchInto(const QString& tempCopy, bool hashed, const Retrieval& retrieve)
{
    // A signed release's file is hashed while it arrives, not read a second time.
    if (!hashed)
        return { download(tempCopy, retrieve, {}), QString() };
    Sha256Pipe hash;
    const qint64 received = download(tempCopy, retrieve,
        [&hash](QByteArrayView bytes) { hash.update(bytes.data(), std::size_t(bytes.size())); });
    return { received, QString::fromStdString(hash.hexFinal()) };
}

Download fetchFile(FtpClient& ftp, const QString& serverPath, const QString& tempCopy,
    qint64 promised, bool hashed)
{
    return fetchInto(tempCopy, hashed, [&](const FtpClient::DataObserver& observer) {
        ftp.Get(serverPath, tempCopy, promised, observer);
    });
}
