#include "shares/SharedFoldersManager.h"

#include "data/DataSaver.h"
#include "data/Log.h"
#include "peer/Compression.h"
#include "peer/PeerMessenger.h"
#include "server/DNetManager.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <climits>
#include <locale>
#include <sstream>
#include <utility>
#include <vector>

SharedFoldersManager* sharedFoldersManager = nullptr;

namespace
{
    // The peer messages that carry a share list and a search reply.
    constexpr unsigned int PM_SHARED_FILE_LIST = 5;
    constexpr unsigned int PM_FILE_SEARCH_RESULT = 9;

    std::string LowerCase(std::string i_text)
    {
        for (char& l_char : i_text)
            if (l_char >= 'A' && l_char <= 'Z')
                l_char = char(l_char - 'A' + 'a');
        return i_text;
    }

    std::vector<std::string> Words(const std::string& i_text)
    {
        std::vector<std::string> l_words;
        std::string l_word;
        for (char l_char : i_text)
        {
            if (l_char == ' ' || l_char == '\t' || l_char == '\r' || l_char == '\n')
            {
                if (!l_word.empty())
                    l_words.push_back(LowerCase(l_word));
                l_word.clear();
            }
            else
                l_word += l_char;
        }
        if (!l_word.empty())
            l_words.push_back(LowerCase(l_word));
        return l_words;
    }

    // The user's own speed as stored; 0 when there is none or it is no number.
    int OwnUploadSpeed()
    {
        std::istringstream l_stream(GetSetting("upload_speed"));
        l_stream.imbue(std::locale::classic());
        long long l_speed = 0;
        if (!(l_stream >> l_speed) || l_speed < 0)
            return 0;
        return l_speed > INT_MAX ? INT_MAX : int(l_speed);
    }
}

namespace
{
    // Declares how many items of each type one item of the other may hold: one
    // i_from holds i_perItem items of i_to, one i_to holds i_perRelatedItem of i_from.
    void Relate(const char* ip_from, const char* ip_to, OneOrMany i_perItem, OneOrMany i_perRelatedItem)
    {
        d.GetType(ip_from)->RelateToType(d.GetType(ip_to), i_perRelatedItem, i_perItem, false);
    }

    void SaveByConnection(const char* ip_type, const char* ip_requiredType)
    {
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
    Relate("shared_folder", "shared_file_folder", Many, Many);
    Relate("shared_file", "shared_file_folder", One, Many);
    Relate("shared_file_folder", "shared_file_folder_lowercase_name", One, Many);
    Relate("shared_file", "shared_file_name", One, Many);
    Relate("shared_file_name", "shared_file_lowercase_name", One, Many);
    Relate("shared_file", "shared_file_size", One, Many);
    Relate("shared_folder", "shared_public", One, Many);
    Relate("shared_folder", "shared_userlist", One, Many);
    Relate("shared_folder", "user_list_group", Many, Many);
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

    if (peerMessenger != nullptr)
    {
        connect(peerMessenger, &PeerMessenger::UserShare, this, &SharedFoldersManager::OnUserShare);
        connect(peerMessenger, &PeerMessenger::SharedFilesInFolderRequested, this,
                &SharedFoldersManager::OnFilesInFoldersRequested);
    }

    mp_searchTokenType = d.NewType("search_token", false, false, true);
    Relate("search_token", "shared_file", Many, Many);
    if (dnetManager != nullptr)
        connect(dnetManager, &DNetManager::DNetSearchRequest, this, &SharedFoldersManager::OnDNetSearchRequest);

    for (const char* lp_type : {"mpeg_version", "channel_mode", "audio_frequency", "bitrate_mode", "bitrate", "is_scanned"})
        Relate("shared_file", lp_type, One, Many);
    SaveType("is_scanned");
    SaveByConnection("shared_file", "is_scanned");
    for (const char* lp_type : {"shared_file_folder", "shared_file_name", "shared_file_size", "mpeg_version", "channel_mode",
                                "audio_frequency", "bitrate_mode", "bitrate"})
        SaveByConnection(lp_type, "shared_file");
    for (const char* lp_type : {"bitrate_mode", "bitrate", "length_seconds"})
        Relate("user_share_file", lp_type, One, Many);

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
    m_MP3Scanner.Quit();
    m_MP3ScanThread.exit(0);
    m_MP3ScanThread.wait();
    if (sharedFoldersManager == this)
        sharedFoldersManager = nullptr;
}

void SharedFoldersManager::Init()
{
    d.GetType("shared_folder")
        ->ItemAddedEvent.AddHandler(
            AddDataHandler(new EventHandler<SharedFoldersManager, Item*>(this, &SharedFoldersManager::OnSharedFolderAdded)));
    RescanShares();
}

void SharedFoldersManager::OnConnectedToServer()
{
    if (gp_server == nullptr)
        return;
    gp_server->SendFilesFolders(int(mp_sharedFileFolderType->GetItemCount()), int(mp_sharedFileType->GetItemCount()));
    gp_server->GetUserStats(GetSetting("username"));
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

void SharedFoldersManager::OnDNetSearchRequest(std::string i_user, quint32 i_req, std::string i_searchText)
{
    const std::vector<std::string> l_words = Words(i_searchText);
    if (l_words.empty())
        return;

    // The files answer under their whole path.
    std::vector<FileInfo> l_matches;
    for (const auto& l_folder : m_sharedFiles)
    {
        for (const FileInfo& l_file : l_folder.second)
        {
            const std::string l_path = l_folder.first + "\\" + l_file.m_name;
            const std::string l_key = LowerCase(l_path);
            bool l_match = true;
            for (const std::string& l_word : l_words)
                if (l_key.find(l_word) == std::string::npos)
                {
                    l_match = false;
                    break;
                }
            if (!l_match)
                continue;
            if (l_matches.size() == MAXIMUM_SEARCH_RESULTS)
                return;
            FileInfo l_result = l_file;
            l_result.m_name = l_path;
            l_matches.push_back(std::move(l_result));
        }
    }
    if (l_matches.empty())
        return;

    MemStream l_plain;
    l_plain.Write(GetSetting("username"));
    l_plain.Write(static_cast<unsigned int>(i_req));
    l_plain.Write(static_cast<unsigned int>(l_matches.size()));
    for (const FileInfo& l_file : l_matches)
        l_plain.Write(l_file);
    // Until the transfer engine answers for its slots and its queue, every reply
    // offers a free slot and an empty queue.
    l_plain.Write(static_cast<unsigned char>(1));
    l_plain.Write(OwnUploadSpeed());
    l_plain.Write(0);
    l_plain.Write(AttributeTranslationTable());

    MemStream l_message;
    l_message.Write(PM_FILE_SEARCH_RESULT);
    if (!CompressBody(l_plain, l_message))
        return;
    if (peerMessenger != nullptr)
        peerMessenger->SendMessage(i_user, l_message);
}

void SharedFoldersManager::OnReceivedUserStats(std::string i_user, UserStats i_stats)
{
    if (i_user != GetSetting("username"))
        return;
    SetSetting("upload_speed", std::to_string(i_stats.m_averageDownloadSpeed));
}

void SharedFoldersManager::OnUserShare(std::string, FileInfoMap&, AttributeTranslationTable&) {}

void SharedFoldersManager::OnFilesInFoldersRequested(std::string, quint32, std::string) {}
