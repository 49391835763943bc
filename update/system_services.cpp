// The real SessionServices: the OS services of platform/, Qt's clock and sleep, and the machine
// record, in the registry or, where there is none, in a profile file written by io's writer.
#include "update/system_services.h"

#include "io/profile_file.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace {

QString withSlash(QString dir)
{
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

} // namespace

void writeMachineRecordFile(const QString& recordFile, const QString& keyPath,
    const QString& valueName, const QString& value)
{
    // Never through a link or into a folder another user controls: run as root, the writer
    // would otherwise copy whatever a planted link points to into a file everyone can read.
    platform::prepareRecordFile(QDir::toNativeSeparators(recordFile).toStdString());
    const QFileInfo info(recordFile);
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder))
        throw Exception("cannot create the folder " + folder.toStdString());
    // The profile writer only ever rewrites a file; a record starts as an empty one, readable by
    // everyone since the record is machine-wide.
    if (!info.exists()) {
        QFile file(recordFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            file.setPermissions(
                QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        else if (!QFileInfo::exists(recordFile))
            throw Exception("cannot create " + recordFile.toStdString() + ": "
                + file.errorString().toStdString());
    }
    ProfileFile record(recordFile);
    record.writeString(QStringLiteral("HKEY_LOCAL_MACHINE\\") + keyPath, valueName, value);
}

QString programFolder()
{
    try {
        if (const std::optional<std::string> folder = platform::programFolder())
            return QString::fromStdString(*folder);
    } catch (const Exception&) {
        // Qt asks the system the same question in its own way.
    }
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
}

SessionServices systemServices()
{
    SessionServices services;
    services.isOnline = [] { return platform::isOnline(); };
    services.tempDir = [] {
        return withSlash(QDir::fromNativeSeparators(QString::fromStdString(platform::tempDir())));
    };
    services.findWindow = [](const QString& title) {
        return static_cast<quintptr>(platform::findTopLevelWindow(title.toStdString()));
    };
    services.closeWindow = [](quintptr window) {
        platform::requestWindowClose(static_cast<platform::WindowHandle>(window));
    };
    services.sleepMs = [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };
    services.today = [] { return QDate::currentDate(); };
    services.installFile = [](const QString& source, const QString& target, bool sourceDurable) {
        // The updater's own running file included: POSIX renames over it (the running process
        // keeps the old file until it ends), Windows moves it aside first.
        platform::copyFileOver(source.toStdString(), target.toStdString(),
            platform::FolderSync::ByCaller,
            sourceDurable ? platform::SourceData::Synced : platform::SourceData::Unsynced);
    };
    services.lockFolder = [](const QString& folder) -> std::shared_ptr<void> {
        return platform::tryLockFolder(QDir::toNativeSeparators(folder).toStdString());
    };
    services.removeStaleStaging = [](const QString& folder) {
        platform::removeStaleStagingFiles(QDir::toNativeSeparators(folder).toStdString());
    };
    services.syncFolder = [](const QString& folder) { platform::syncFolder(folder.toStdString()); };
    services.writeMachineRecord
        = [](const QString& keyPath, const QString& valueName, const QString& value) {
              const std::string file = platform::machineRecordFile();
              if (file.empty())
                  platform::writeRegistryValue(
                      keyPath.toStdString(), valueName.toStdString(), value.toStdString());
              else
                  writeMachineRecordFile(QString::fromStdString(file), keyPath, valueName, value);
          };
    return services;
}
