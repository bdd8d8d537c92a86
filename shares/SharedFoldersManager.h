#pragma once

#include "data/FileInfo.h"
#include "data/MemStream.h"

#include <QObject>

#include <string>

// The shared folders of this client and the answers built from them.
class SharedFoldersManager : public QObject
{
    Q_OBJECT

public:
    // Sets the global sharedFoldersManager to the new object.
    explicit SharedFoldersManager(QObject* ip_parent = nullptr);
    ~SharedFoldersManager() override;

    // The folders and files that share-list requests are answered with.
    void SetSharedFiles(FileInfoMap i_sharedFiles);
    const FileInfoMap& GetSharedFiles() const;

    // The whole share-list message for i_user: the uint32 code 5 followed by the
    // zlib stream of the share list and an empty attribute table. It is sent as it
    // is; it never fails towards the caller.
    MemStream GetSharedFilesMessage(std::string i_user);

private:
    FileInfoMap m_sharedFiles;
};

extern SharedFoldersManager* sharedFoldersManager;
