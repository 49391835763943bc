// The barrier that makes installed files durable before their records are committed.
#include "update/install_barrier.h"

#include <QFileInfo>

InstallBarrier::InstallBarrier(VersionTable& table, FolderSync syncFolder)
    : m_table(table)
    , m_syncFolder(std::move(syncFolder))
{
}

void InstallBarrier::begin()
{
    m_table.holdCommits();
}

void InstallBarrier::installed(const QString& target)
{
    if (m_folders.empty())
        m_waiting.start();
    m_folders.insert(QFileInfo(target).path());
}

bool InstallBarrier::due() const
{
    return !m_folders.empty() && m_waiting.elapsed() >= kIntervalMs;
}

void InstallBarrier::pass()
{
    // Promise: a record is committed only after the file it describes is durable. The file's
    // content was synced before its rename (at its install, or on its download's thread); this sync
    // of its folder makes the rename durable; only after it may the records reach the table's file.
    while (!m_folders.empty()) {
        m_syncFolder(*m_folders.begin());
        m_folders.erase(m_folders.begin());
    }
    m_table.commitHeld();
}
