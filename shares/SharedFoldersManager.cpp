#include "shares/SharedFoldersManager.h"

#include "data/Log.h"
#include "peer/Compression.h"

#include <utility>

SharedFoldersManager* sharedFoldersManager = nullptr;

namespace
{
    // The peer message that carries a share list.
    constexpr unsigned int PM_SHARED_FILE_LIST = 5;
}

SharedFoldersManager::SharedFoldersManager(QObject* ip_parent)
    : QObject(ip_parent)
{
    sharedFoldersManager = this;
}

SharedFoldersManager::~SharedFoldersManager()
{
    if (sharedFoldersManager == this)
        sharedFoldersManager = nullptr;
}

void SharedFoldersManager::SetSharedFiles(FileInfoMap i_sharedFiles)
{
    m_sharedFiles = std::move(i_sharedFiles);
}

const FileInfoMap& SharedFoldersManager::GetSharedFiles() const
{
    return m_sharedFiles;
}

MemStream SharedFoldersManager::GetSharedFilesMessage(std::string i_user)
{
    Log("Shared", 1,
        QString("Shared file list requested by user %1").arg(QString::fromLatin1(i_user.data(), static_cast<qsizetype>(i_user.size()))));

    MemStream l_plain;
    bool l_encoded = l_plain.Write(m_sharedFiles) && l_plain.Write(AttributeTranslationTable());

    MemStream l_message;
    l_message.Write(PM_SHARED_FILE_LIST);
    // Without memory for the list there is nothing sound to send: the bare code
    // does not inflate, so the asking peer drops this link instead of being shown
    // a list that is missing files.
    if (l_encoded)
        CompressBody(l_plain, l_message);
    return l_message;
}
