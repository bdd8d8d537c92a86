#include "shares/SharedFoldersManager.h"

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

SharedFoldersManager::SharedFoldersManager(QObject* ip_parent)
    : QObject(ip_parent)
{
    sharedFoldersManager = this;
    if (dnetManager != nullptr)
        connect(dnetManager, &DNetManager::DNetSearchRequest, this, &SharedFoldersManager::OnDNetSearchRequest);
    if (gp_server != nullptr)
        connect(gp_server, &Server::ReceivedUserStats, this, &SharedFoldersManager::OnReceivedUserStats);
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
