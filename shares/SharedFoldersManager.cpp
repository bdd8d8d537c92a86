/*
 * Declares the shared-folder part of the item graph: own shares, received share lists, search
 * tokens and unshared users, with their relations and what the data saver writes. It then wires
 * signals from peer messaging, the DNet manager, the scanner thread and the server, each only when
 * its global pointer is non-null. The name and folder added-handlers are installed in the
 * constructor, while the shared-folder added-handler waits for Init, which then rescans. The
 * scanner object lives on its own thread, which the destructor stops and joins.
 */
#include "shares/SharedFoldersManager.h"

#include "data/DataSaver.h"
#include "data/Log.h"
#include "peer/PeerMessenger.h"
#include "server/DNetManager.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "shares/SearchFileTable.h"
#include "shares/ShareListCache.h"

// Set by the constructor and cleared only by the instance that set it.
SharedFoldersManager* sharedFoldersManager = nullptr;

namespace
{
    // Declares how many items of each type one item of the other may hold: one
    // i_from holds i_perItem items of i_to, one i_to holds i_perRelatedItem of i_from.
    void Relate(const char* ip_from, const char* ip_to, OneOrMany i_perItem, OneOrMany i_perRelatedItem)
    {
        // RelateToType takes the counts in the reverse order of Relate's parameters. For example,
        // Relate("shared_file", "shared_file_folder", One, Many) passes Many and then One, meaning
        // one file holds one folder and one folder holds many files.
        d.GetType(ip_from)->RelateToType(d.GetType(ip_to), i_perRelatedItem, i_perItem, false);
    }

    void SaveByConnection(const char* ip_type, const char* ip_requiredType)
    {
        // Without a data saver, the declaration is skipped and nothing of this type is saved.
        if (dataSaver != nullptr)
            dataSaver->AddSavedByConnectionType(ip_type, ip_requiredType);
    }

    void SaveType(const char* ip_type)
    {
        if (dataSaver != nullptr)
            dataSaver->AddSavedType(ip_type);
    }
}

SharedFoldersManager::SharedFoldersManager(QObject* ip_parent)
    : QObject(ip_parent)
{
    sharedFoldersManager = this;

    // The own shares.
    d.NewType("shared_folder", true, false, true);
    SaveType("shared_folder");
    mp_sharedFileType = d.NewType("shared_file", false, true, true);
    mp_sharedFileNameType = d.NewType("shared_file_name", false, false, true);
    d.NewType("shared_file_lowercase_name", false, false, true);
    mp_sharedFileFolderType = d.NewType("shared_file_folder", false, false, true);
    d.NewType("shared_file_folder_lowercase_name", false, false, true);
    mp_sharedFileSizeType = d.NewType("shared_file_size", false, false, true);
    d.NewType("shared_public", false, true, true);
    d.NewType("shared_userlist", false, true, true);
    d.NewType("is_scanned", false, true, true);
    // Many on both sides: one folder item may be connected to several shares, and one share to
    // several folders.
    Relate("shared_folder", "shared_file_folder", Many, Many);
    Relate("shared_file", "shared_file_folder", One, Many);
    Relate("shared_file_folder", "shared_file_folder_lowercase_name", One, Many);
    Relate("shared_file", "shared_file_name", One, Many);
    Relate("shared_file_name", "shared_file_lowercase_name", One, Many);
    Relate("shared_file", "shared_file_size", One, Many);
    Relate("shared_folder", "shared_public", One, Many);
    Relate("shared_folder", "shared_userlist", One, Many);
    Relate("shared_folder", "user_list_group", Many, Many);
    // The public and userlist flags are declared as saved by their connection to a shared folder,
    // not as saved types.
    SaveByConnection("shared_public", "shared_folder");
    SaveByConnection("shared_userlist", "shared_folder");

    // Before loading, so that the names and folders the data file brings back get
    // their comparison keys too.
    mp_sharedFileNameType->ItemAddedEvent.AddHandler(
        AddDataHandler(new EventHandler<SharedFoldersManager, Item*>(this, &SharedFoldersManager::OnSharedFileNameAdded)));
    mp_sharedFileFolderType->ItemAddedEvent.AddHandler(
        AddDataHandler(new EventHandler<SharedFoldersManager, Item*>(this, &SharedFoldersManager::OnSharedFileFolderAdded)));

    // Share lists received from other users.
    d.NewType("user_share", true, true, true);
    d.NewType("user_share_loaded", false, true, true);
    d.NewType("user_share_folder", false, true, true);
    d.NewType("user_share_folder_parent", false, true, true);
    d.NewType("user_share_folder_child", false, true, true);
    d.NewType("user_share_folder_name", false, false, true);
    d.NewType("user_share_file", false, true, true);
    d.NewType("user_share_file_name", false, false, true);
    d.NewType("user_share_file_size", false, false, true);
    // One to one: a user holds a single received share at a time.
    Relate("user_share", "user", One, One);
    Relate("user_share", "user_share_loaded", One, Many);
    Relate("user_share", "user_share_folder", Many, One);
    Relate("user_share_folder", "user_share_folder_name", One, Many);
    Relate("user_share_folder", "user_share_file", Many, One);
    Relate("user_share_folder", "user_share_folder_parent", One, One);
    Relate("user_share_folder", "user_share_folder_child", Many, One);
    Relate("user_share_folder_parent", "user_share_folder_child", One, One);
    Relate("user_share_file", "user_share_file_name", One, Many);
    Relate("user_share_file", "user_share_file_size", One, Many);

    // Without peer messaging, no share lists arrive and no folder-contents requests are answered
    // here.
    if (peerMessenger != nullptr)
    {
        connect(peerMessenger, &PeerMessenger::UserShare, this, &SharedFoldersManager::OnUserShare);
        connect(peerMessenger, &PeerMessenger::SharedFilesInFolderRequested, this,
                &SharedFoldersManager::OnFilesInFoldersRequested);
    }

    mp_searchTokenType = d.NewType("search_token", false, false, true);
    // A token indexes many files and a file carries many tokens; ProcessSearch intersects these
    // sets.
    Relate("search_token", "shared_file", Many, Many);
    mp_searchFiles = std::make_unique<SearchFileTable>();
    if (dnetManager != nullptr)
        connect(dnetManager, &DNetManager::DNetSearchRequest, this, &SharedFoldersManager::OnDNetSearchRequest);

    for (const char* lp_type : {"mpeg_version", "channel_mode", "audio_frequency", "bitrate_mode", "bitrate", "is_scanned"})
        Relate("shared_file", lp_type, One, Many);
    SaveType("is_scanned");
    // Scanned flags are saved through their link to a shared file, and each file attribute through
    // its file.
    SaveByConnection("shared_file", "is_scanned");
    for (const char* lp_type : {"shared_file_folder", "shared_file_name", "shared_file_size", "mpeg_version", "channel_mode",
                                "audio_frequency", "bitrate_mode", "bitrate"})
        SaveByConnection(lp_type, "shared_file");
    for (const char* lp_type : {"bitrate_mode", "bitrate", "length_seconds"})
        Relate("user_share_file", lp_type, One, Many);
    // Created only after the bitrate and bitrate_mode relations above exist, because its
    // constructor hooks the links from shared_file to those types.
    mp_keptAnswers = std::make_unique<ShareListCache>();

    // The thread is started and the scanner moved onto it. Each MP3ScanRequired is therefore
    // delivered queued and runs on the scan thread, while MP3Scanned comes back queued to this
    // object's thread.
    m_MP3ScanThread.start(QThread::InheritPriority);
    m_MP3Scanner.moveToThread(&m_MP3ScanThread);
    connect(this, &SharedFoldersManager::MP3ScanRequired, &m_MP3Scanner, &MP3Scanner::OnMP3ScanRequired);
    connect(&m_MP3Scanner, &MP3Scanner::MP3Scanned, this, &SharedFoldersManager::OnMP3Scanned);

    if (gp_server != nullptr)
    {
        connect(gp_server, &Server::Connected, this, &SharedFoldersManager::OnConnectedToServer);
        connect(gp_server, &Server::ReceivedUserStats, this, &SharedFoldersManager::OnReceivedUserStats);
    }

    d.NewType("unshared", false, true, true);
    Relate("user", "unshared", One, Many);
    SaveType("unshared");
    SaveByConnection("user", "unshared");
}

SharedFoldersManager::~SharedFoldersManager()
{
    // The scanner is told to quit before the thread's event loop is asked to exit, and only then
    // is the thread joined.
    m_MP3Scanner.Quit();
    m_MP3ScanThread.exit(0);
    m_MP3ScanThread.wait();
    // Cleared only if this is still the published instance.
    if (sharedFoldersManager == this)
        sharedFoldersManager = nullptr;
}

void SharedFoldersManager::Init()
{
    // Registered only now, so the folders restored from the data file do not each start a scan;
    // the RescanShares call below covers them.
    d.GetType("shared_folder")
        ->ItemAddedEvent.AddHandler(
            AddDataHandler(new EventHandler<SharedFoldersManager, Item*>(this, &SharedFoldersManager::OnSharedFolderAdded)));
    RescanShares();
}

void SharedFoldersManager::OnConnectedToServer()
{
    if (gp_server == nullptr)
        return;
    // The folder and file counts are the item counts of the two types, narrowed to int for the
    // server call.
    gp_server->SendFilesFolders(int(mp_sharedFileFolderType->GetItemCount()), int(mp_sharedFileType->GetItemCount()));
    gp_server->GetUserStats(GetSetting("username"));
}

void SharedFoldersManager::OnReceivedUserStats(std::string i_user, UserStats i_stats)
{
    // Statistics for other users arrive on the same signal and are ignored.
    if (i_user != GetSetting("username"))
        return;
    // The average download speed from the server is stored as the own upload speed, which search
    // replies read back through OwnUploadSpeed.
    SetSetting("upload_speed", std::to_string(i_stats.m_averageDownloadSpeed));
}
