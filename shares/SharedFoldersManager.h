#pragma once

#include "data/Data.h"
#include "data/FileInfo.h"
#include "data/MemStream.h"
#include "data/UserStats.h"
#include "shares/MP3Scanner.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SearchFileTable;
class ShareListCache;

// The user's shared folders in the item graph: the folders, files and search tokens
// of the own shares with the audio attributes of scanned MP3 files, the share lists
// received from other users, and the answers to other users' requests.
//
// One per process: its constructor declares the item types, so the server
// connection (users, groups) and peer messaging (audio types) must exist first.
class SharedFoldersManager : public QObject, public DataHandler
{
    Q_OBJECT

public:
    // Sets the global sharedFoldersManager, declares the types, starts the MP3 scan
    // thread and follows peerMessenger, dnetManager and gp_server, each when it exists.
    explicit SharedFoldersManager(QObject* ip_parent = nullptr);
    // Stops the scan thread and waits for it; a scan that runs ends first.
    ~SharedFoldersManager() override;

    // After the data file has been loaded: folders shared from then on are scanned as
    // soon as they are recorded; then a full rescan.
    void Init();

    // Scans every shared folder again and reports the files added and removed.
    void RescanShares();
    // Scans the folder i_folder on disk (UTF-8) as part of the shared folder i_share,
    // with its subfolders.
    void AddSharedFiles(std::string i_share, std::string i_folder);
    // Indexes the file under the words and chunks of its lower-cased path.
    void TokenizeSharedFile(ItemPtr i_sharedFile);
    // The tokens of a path (folder, backslash, name): its ASCII letters lowered, then
    // every word and every chunk between blanks and separators, in the order found.
    static std::vector<std::string> GetSearchTokens(std::string i_text);
    // The shared file of a full path (folder, separator, name), letter case ignored;
    // null when there is none.
    ItemPtr GetSharedFileItem(std::string i_filePath);
    // Bytes that separate word tokens: ASCII other than digits and letters.
    static bool IsSearchTokenSeparator(unsigned char i_char);

    // The shared folders that i_user may see; never creates the user's item.
    ItemSet GetUserSharedFolders(std::string i_user);
    // Whether i_user may see the shared file.
    bool IsFileSharedWithUser(ItemPtr i_sharedFile, std::string i_user);

    // The whole share-list message for i_user: the uint32 code 5 followed by the zlib
    // stream of every folder and file that i_user may see, and an empty attribute
    // table; a user who may see nothing gets a list of no folders. Built once for
    // all who may see the same folders, until the shares change; the message shares
    // its bytes with the kept list, so it is sent as it is and never written to.
    MemStream GetSharedFilesMessage(std::string i_user);

    // Answers one search of i_user (token i_req): a reply (code 9) goes out only when
    // 1 to 200 files that i_user may see match i_searchText.
    void ProcessSearch(std::string i_user, quint32 i_req, std::string i_searchText);

    // The attribute text of a received file or a search result: "192 CBR, 4m5s".
    QString GetFileItemDisplayString(ItemPtr i_file);

    // Where search replies and folder contents go: peer messaging's SendMessage
    // unless replaced (benchmarks count the replies instead).
    using ReplySender = std::function<void(const std::string& i_user, MemStream& i_message)>;
    void SetReplySender(ReplySender i_sender) { m_replySender = std::move(i_sender); }

    // A search answers with at most this many files; one that matches more is too
    // vague to answer at all.
    static constexpr std::size_t MAXIMUM_SEARCH_RESULTS = 200;

public slots:
    void OnDNetSearchRequest(std::string i_user, quint32 i_req, std::string i_searchText);
    // Stores a share list received from i_user under a new user_share item, which
    // replaces the user's previous one.
    void OnUserShare(std::string i_user, FileInfoMap& i_share, AttributeTranslationTable& i_translationTable);
    // Sends i_user the files of one folder (code 37) when i_user may see it.
    void OnFilesInFoldersRequested(std::string i_user, quint32 i_req, std::string i_folder);
    // Stores a scan result on the file's item and marks the file scanned.
    void OnMP3Scanned(QString i_file, int i_mpegVersion, QString i_channelMode, int i_frequency, bool i_isVBR, int i_bitrate);
    // Tells the server the own folder and file counts and asks for the own statistics.
    void OnConnectedToServer();
    // Keeps the user's own average speed as the setting upload_speed.
    void OnReceivedUserStats(std::string i_user, UserStats i_stats);

signals:
    void MP3ScanRequired(QString i_file);
    void SharedFilesRescanned(int i_filesAdded, int i_filesRemoved);

private:
    friend class SharedFoldersManagerProbe;

    void OnSharedFolderAdded(Item* ip_folder);
    void OnSharedFileFolderAdded(Item* ip_folderName);
    void OnSharedFileNameAdded(Item* ip_fileName);

    // i_ancestors: the canonical paths of the folders above i_folder in this descent,
    // so that a link back up the tree ends the descent instead of looping.
    void AddSharedFiles(const std::string& i_share, const std::string& i_folder, std::vector<QString>& io_ancestors);

    // The items of ip_type connected to ip_item, without copying the set.
    static const std::set<Item*>& ConnectedItems(Item* ip_item, Type* ip_type);
    // The record of a shared file as replies carry it: i_name, its size and, for an
    // MP3 with i_withAttributes, its bitrate and bitrate mode.
    FileInfo MakeFileInfo(ItemPtr i_file, std::string i_name, bool i_withAttributes);
    void SendReply(const std::string& i_user, MemStream& i_message);
    // Code i_code followed by the compressed body; false when compressing failed.
    static bool CompressMessage(unsigned int i_code, const MemStream& i_body, MemStream& o_message);
    // The share list of everything in the shared folders i_visible, built anew;
    // false when it could not be encoded or compressed.
    bool BuildSharedFilesMessage(const ItemSet& i_visible, MemStream& o_message);
    // The encoded SharedFolderInfo of a folder's files, walked anew.
    QByteArray BuildFolderListing(ItemPtr i_folder);

    // How many share lists were built and folders walked for requests so far.
    std::size_t GetShareListBuildCount() const { return m_shareListBuilds; }
    std::size_t GetFolderListingCount() const { return m_folderListings; }
    // Builds every answer anew from the next request on.
    void ForgetKeptAnswers();

    QThread m_MP3ScanThread;
    MP3Scanner m_MP3Scanner;
    int m_sharedFilesAdded = 0;
    int m_sharedFilesRemoved = 0;
    ReplySender m_replySender;

    // The types the scan touches for every file, looked up once.
    Type* mp_sharedFileType = nullptr;
    Type* mp_sharedFileNameType = nullptr;
    Type* mp_sharedFileFolderType = nullptr;
    Type* mp_sharedFileSizeType = nullptr;
    Type* mp_searchTokenType = nullptr;
    // Each shared file's name and folder, flat, for search answering.
    std::unique_ptr<SearchFileTable> mp_searchFiles;
    // The share lists and folder listings that answers reuse.
    std::unique_ptr<ShareListCache> mp_keptAnswers;
    std::size_t m_shareListBuilds = 0;
    std::size_t m_folderListings = 0;
};

extern SharedFoldersManager* sharedFoldersManager;
