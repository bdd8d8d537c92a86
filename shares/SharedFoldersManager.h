#pragma once

#include "data/FileInfo.h"
#include "data/MemStream.h"
#include "data/UserStats.h"

#include <QObject>

#include <cstddef>
#include <string>

// The shared folders of this client and the answers built from them.
class SharedFoldersManager : public QObject
{
    Q_OBJECT

public:
    // Sets the global sharedFoldersManager to the new object. Answers the searches
    // of dnetManager and follows the user's own statistics from gp_server, each when
    // it exists.
    explicit SharedFoldersManager(QObject* ip_parent = nullptr);
    ~SharedFoldersManager() override;

    // The folders and files that share-list requests are answered with.
    void SetSharedFiles(FileInfoMap i_sharedFiles);
    const FileInfoMap& GetSharedFiles() const;

    // The whole share-list message for i_user: the uint32 code 5 followed by the
    // zlib stream of the share list and an empty attribute table. It is sent as it
    // is; it never fails towards the caller.
    MemStream GetSharedFilesMessage(std::string i_user);

    // A search answers with at most this many files; one that matches more is too
    // vague to answer at all.
    static constexpr std::size_t MAXIMUM_SEARCH_RESULTS = 200;

public slots:
    // Sends i_user a search reply (code 9) carrying i_req when 1 to 200 shared files
    // match i_searchText: every word of it appears in the file's folder and name,
    // letters compared without case.
    void OnDNetSearchRequest(std::string i_user, quint32 i_req, std::string i_searchText);
    // Keeps the user's own average speed as the setting upload_speed.
    void OnReceivedUserStats(std::string i_user, UserStats i_stats);

private:
    FileInfoMap m_sharedFiles;
};

extern SharedFoldersManager* sharedFoldersManager;
