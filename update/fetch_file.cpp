// The transfer of one listed file.
#include "update/fetch_file.h"

#include "sign/sha256_pipe.h"

#include <QDir>
#include <QFileInfo>

namespace {

qint64 download(FtpClient& ftp, const QString& serverPath, const QString& tempCopy, qint64 promised,
    const FtpClient::DataObserver& observer)
{
    // A name with a folder part lands in that folder of the private temp folder.
    const QString tempFolder = QFileInfo(tempCopy).absolutePath();
    if (!QDir().mkpath(tempFolder))
        throw Exception("cannot create " + tempFolder.toStdString());
    try {
        ftp.Get(serverPath, tempCopy, promised, observer);
    } catch (const FtpOversizeError&) {
        return -1;
    }
    return QFileInfo(tempCopy).size();
}

} // namespace

Download fetchFile(FtpClient& ftp, const QString& serverPath, const QString& tempCopy,
    qint64 promised, bool hashed)
{
    // A signed release's file is hashed while it arrives, not read a second time.
    if (!hashed)
        return { download(ftp, serverPath, tempCopy, promised, {}), QString() };
    Sha256Pipe hash;
    const qint64 received = download(ftp, serverPath, tempCopy, promised,
        [&hash](QByteArrayView bytes) { hash.update(bytes.data(), std::size_t(bytes.size())); });
    return { received, QString::fromStdString(hash.hexFinal()) };
}
