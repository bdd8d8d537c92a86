#include "shares/SharedFoldersManager.h"

#include "data/Log.h"
#include "peer/Compression.h"
#include "peer/PeerMessenger.h"
#include "server/Settings.h"
#include "shares/NameMatcher.h"
#include "shares/SearchFileTable.h"
#include "shares/SearchParser.h"
#include "shares/ShareListCache.h"
#include "transfers/TransferQueueManager.h"

#include <algorithm>
#include <locale>
#include <map>
#include <sstream>

namespace
{
    // The peer messages that carry a share list, a search reply and a folder's files.
    constexpr unsigned int PM_SHARED_FILE_LIST = 5;
    constexpr unsigned int PM_FILE_SEARCH_RESULT = 9;
    constexpr unsigned int PM_FOLDER_CONTENTS_RESPONSE = 37;

    QString Latin1(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }

    // A stored size; 0 when the text is none.
    long long StoredSize(const std::string& i_text)
    {
        std::istringstream l_stream(i_text);
        l_stream.imbue(std::locale::classic());
        long long l_size = 0;
        if (!(l_stream >> l_size))
            return 0;
        return l_size;
    }

    // The user's own speed as stored; 0 when there is none or it is no number.
    int OwnUploadSpeed()
    {
        int l_speed = 0;
        return ReadLeadingNumber(GetSetting("upload_speed"), l_speed) ? l_speed : 0;
    }

    std::string PeerPath(std::string i_path)
    {
        std::replace(i_path.begin(), i_path.end(), '/', '\\');
        return i_path;
    }
}

FileInfo SharedFoldersManager::MakeFileInfo(ItemPtr i_file, std::string i_name, bool i_withAttributes)
{
    FileInfo l_info;
    l_info.m_fileSize = StoredSize(i_file.HasItem("shared_file_size").AsString());
    if (i_withAttributes && GetFileExtension(i_name) == "mp3")
    {
        l_info.m_attributeMap.m_extension = "mp3";
        ItemPtr l_bitrate = i_file.HasItem("bitrate");
        int l_kbits = 0;
        if (!l_bitrate.IsNull())
            l_info.m_attributeMap.m_map.push_back({ATTRIBUTE_BITRATE, ReadLeadingNumber(l_bitrate.AsString(), l_kbits) ? l_kbits : 0});
        ItemPtr l_mode = i_file.HasItem("bitrate_mode");
        if (!l_mode.IsNull())
            l_info.m_attributeMap.m_map.push_back({ATTRIBUTE_VBR, l_mode.AsString() == "vbr" ? 1 : 0});
    }
    l_info.m_name = std::move(i_name);
    return l_info;
}

void SharedFoldersManager::SendReply(const std::string& i_user, MemStream& i_message)
{
    if (m_replySender)
        m_replySender(i_user, i_message);
    else if (peerMessenger != nullptr)
        peerMessenger->SendMessage(i_user, i_message);
}

bool SharedFoldersManager::CompressMessage(unsigned int i_code, const MemStream& i_body, MemStream& o_message)
{
    o_message.Write(i_code);
    return CompressBody(i_body, o_message);
}

void SharedFoldersManager::OnDNetSearchRequest(std::string i_user, quint32 i_req, std::string i_searchText)
{
    ProcessSearch(std::move(i_user), i_req, std::move(i_searchText));
}

void SharedFoldersManager::ProcessSearch(std::string i_user, quint32 i_req, std::string i_searchText)
{
    SearchParser l_parser;
    if (!l_parser.SetSearchText(i_searchText))
        return;

    // The files of every plain token: walked from the token with the fewest files,
    // each checked against the others, so that the walk can stop early. Without
    // plain tokens there are none.
    struct Word
    {
        const Item* mp_token;
        const std::set<Item*>* mp_files;
        // Its files' rows in the flat table when the table keeps them, and how far a
        // walk in ascending rows has come in them.
        const std::vector<unsigned int>* mp_rows = nullptr;
        std::size_t m_at = 0;
    };
    std::vector<Word> l_words;
    for (const std::string& l_text : l_parser.GetIncludedTokenSet())
    {
        ItemPtr l_token = mp_searchTokenType->HasItem(l_text);
        if (l_token.IsNull())
            return;
        l_words.push_back(Word{l_token, &ConnectedItems(l_token, mp_sharedFileType)});
    }
    if (l_words.empty())
        return;
    std::stable_sort(l_words.begin(), l_words.end(), [](const Word& i_a, const Word& i_b) { return i_a.mp_files->size() < i_b.mp_files->size(); });
    if (l_words.front().mp_files->empty())
        return;

    const ItemSet l_visible = GetUserSharedFolders(i_user);
    if (l_visible.empty())
        return;
    // Every candidate costs a row of the flat table and a look at its folder's entry
    // below. When the fewest files of a word are still many, every word's files are
    // taken as rows too, so that the walk and the checks go over flat lists.
    mp_searchFiles->Refresh();
    SearchFileTable& l_table = *mp_searchFiles;
    const bool l_broad = l_words.front().mp_files->size() >= SearchFileTable::GetBroadTokenFiles();
    for (Word& l_word : l_words)
        l_word.mp_rows = l_broad ? &l_table.GetTokenRows(l_word.mp_token, *l_word.mp_files) : l_table.FindTokenRows(l_word.mp_token);
    auto l_hasRow = [&](Word& io_word, std::size_t i_row) {
        if (io_word.mp_rows == nullptr)
            return io_word.mp_files->count(l_table.GetFile(i_row)) != 0;
        const std::vector<unsigned int>& l_rows = *io_word.mp_rows;
        io_word.m_at = std::size_t(std::lower_bound(l_rows.begin() + std::ptrdiff_t(io_word.m_at), l_rows.end(), i_row) - l_rows.begin());
        return io_word.m_at < l_rows.size() && l_rows[io_word.m_at] == i_row;
    };

    Type* lp_shareType = d.GetType("shared_folder");
    // Per folder number: 0 not looked at yet, 1 visible to i_user, 2 not.
    std::vector<unsigned char> l_folderVisible(l_table.GetFolderCount(), 0);
    auto l_isVisible = [&](std::size_t i_folder) {
        unsigned char& l_known = l_folderVisible[i_folder];
        if (l_known == 0)
        {
            l_known = 2;
            for (Item* lp_share : ConnectedItems(l_table.GetFolder(i_folder), lp_shareType))
                if (l_visible.set.count(lp_share) != 0)
                {
                    l_known = 1;
                    break;
                }
        }
        return l_known == 1;
    };

    const NameMatcher l_excluded(l_parser.GetExcludedTokenSet());
    const NameMatcher l_parts(l_parser.GetIncludedPartTokenSet());
    std::map<std::string, FileInfo> l_results;
    std::size_t l_hits = 0;
    // False once there are too many hits to answer.
    auto l_take = [&](std::size_t i_row) {
        for (std::size_t l_word = 1; l_word < l_words.size(); ++l_word)
            if (!l_hasRow(l_words[l_word], i_row))
                return true;
        if (!l_isVisible(l_table.GetFolderNumber(i_row)))
            return true;
        const std::string_view l_fileName = l_table.GetName(i_row);
        if ((!l_excluded.Empty() && l_excluded.AnyIn(l_fileName)) || (!l_parts.Empty() && !l_parts.AllIn(l_fileName)))
            return true;
        // One more than the most we answer already means silence: the rest need not
        // be looked at.
        if (++l_hits > MAXIMUM_SEARCH_RESULTS)
            return false;
        std::string l_path = PeerPath(l_table.GetFolder(l_table.GetFolderNumber(i_row))->GetValue() + "/" + std::string(l_fileName));
        FileInfo l_info = MakeFileInfo(l_table.GetFile(i_row), l_path, true);
        l_results.emplace(std::move(l_path), std::move(l_info));
        return true;
    };
    if (l_words.front().mp_rows != nullptr)
    {
        for (unsigned int l_row : *l_words.front().mp_rows)
            if (!l_take(l_row))
                return;
    }
    else
    {
        std::size_t l_row = 0;
        for (Item* lp_file : *l_words.front().mp_files)
        {
            l_row = l_table.FindFrom(lp_file, l_row);
            if (l_row == l_table.GetRowCount())
                break;
            // A file without a name or a folder has no row.
            if (l_table.GetFile(l_row) == lp_file && !l_take(l_row))
                return;
        }
    }
    if (l_results.empty())
        return;

    MemStream l_body;
    l_body.Write(GetSetting("username"));
    l_body.Write(static_cast<unsigned int>(i_req));
    l_body.Write(static_cast<unsigned int>(l_results.size()));
    for (const auto& l_result : l_results)
        l_body.Write(l_result.second);
    const bool l_free = transferQueueManager == nullptr || transferQueueManager->IsFreeToUpload();
    l_body.Write(static_cast<unsigned char>(l_free ? 1 : 0));
    l_body.Write(OwnUploadSpeed());
    l_body.Write(static_cast<unsigned int>(transferQueueManager == nullptr ? 0 : transferQueueManager->QueuedUploadCount()));
    l_body.Write(AttributeTranslationTable());

    MemStream l_message;
    if (!CompressMessage(PM_FILE_SEARCH_RESULT, l_body, l_message))
    {
        Log("Search", 1, QString("Could not compress the search results for user %1").arg(Latin1(i_user)));
        return;
    }
    Log("Search", 1,
        QString("Sending search results to user %1 for search string %2").arg(Latin1(i_user), Latin1(i_searchText)));
    SendReply(i_user, l_message);
}

MemStream SharedFoldersManager::GetSharedFilesMessage(std::string i_user)
{
    Log("Shared", 1, QString("Shared file list requested by user %1").arg(Latin1(i_user)));

    const ItemSet l_visible = GetUserSharedFolders(i_user);
    // The kept bytes themselves, not a copy: a flood of requests costs no more
    // than sending them.
    if (const MemStream* lp_kept = mp_keptAnswers->FindList(l_visible))
        return *lp_kept;
    ++m_shareListBuilds;
    MemStream l_message;
    // Without memory for the list there is nothing sound to send: the bare code does
    // not inflate, so the asking peer drops this link instead of being shown a list
    // that is missing files. The next request tries again.
    if (!BuildSharedFilesMessage(l_visible, l_message))
    {
        Log("Shared", 1, QString("Could not compress the shared file list for user %1").arg(Latin1(i_user)));
        MemStream l_bare;
        l_bare.Write(PM_SHARED_FILE_LIST);
        return l_bare;
    }
    mp_keptAnswers->KeepList(l_visible, l_message);
    return l_message;
}

bool SharedFoldersManager::BuildSharedFilesMessage(const ItemSet& i_visible, MemStream& o_message)
{
    FileInfoMap l_list;
    std::set<Item*> l_done;
    for (Item* lp_share : i_visible)
        for (Item* lp_folder : ItemPtr(lp_share).GetItems("shared_file_folder"))
        {
            if (!l_done.insert(lp_folder).second)
                continue;
            FileInfoSet& l_files = l_list[PeerPath(lp_folder->GetValue())];
            for (Item* lp_file : ItemPtr(lp_folder).GetItems("shared_file"))
            {
                ItemPtr l_file(lp_file);
                ItemPtr l_name = l_file.HasItem("shared_file_name");
                if (l_name.IsNull() || !l_file.IsConnected("shared_file_size"))
                    continue;
                l_files.insert(MakeFileInfo(l_file, l_name->GetValue(), true));
            }
        }

    MemStream l_body;
    return l_body.Write(l_list) && l_body.Write(AttributeTranslationTable()) && CompressMessage(PM_SHARED_FILE_LIST, l_body, o_message);
}

QByteArray SharedFoldersManager::BuildFolderListing(ItemPtr i_folder)
{
    SharedFolderInfo l_contents;
    for (Item* lp_file : i_folder.GetItems("shared_file"))
    {
        ItemPtr l_name = ItemPtr(lp_file).HasItem("shared_file_name");
        if (!l_name.IsNull())
            l_contents.m_fileSet.insert(MakeFileInfo(lp_file, l_name->GetValue(), false));
    }
    MemStream l_listing;
    if (!l_contents.Write(l_listing))
        return QByteArray();
    return QByteArray(l_listing.GetBuffer(), qsizetype(l_listing.GetWriteIndex()));
}

void SharedFoldersManager::ForgetKeptAnswers()
{
    mp_keptAnswers->Forget();
}

void SharedFoldersManager::OnFilesInFoldersRequested(std::string i_user, quint32 i_req, std::string i_folder)
{
    std::string l_path = i_folder;
    std::replace(l_path.begin(), l_path.end(), '\\', '/');
    // Looked up without creating: a request names whatever it likes.
    ItemPtr l_folder = mp_sharedFileFolderType->HasItem(l_path);
    if (l_folder.IsNull())
        return;
    if (GetUserSharedFolders(i_user).Connected(l_folder).empty())
        return;

    const QByteArray* lp_listing = mp_keptAnswers->FindListing(l_folder);
    if (lp_listing == nullptr)
    {
        ++m_folderListings;
        // An empty listing is one that could not be encoded: it is not kept.
        QByteArray l_listing = BuildFolderListing(l_folder);
        if (!l_listing.isEmpty())
            mp_keptAnswers->KeepListing(l_folder, std::move(l_listing));
        lp_listing = mp_keptAnswers->FindListing(l_folder);
    }

    MemStream l_body;
    MemStream l_message;
    if (lp_listing == nullptr || !l_body.Write(static_cast<unsigned int>(i_req)) || !l_body.Write(i_folder)
        || !l_body.Write(static_cast<unsigned int>(1)) || !l_body.Write(i_folder)
        || !l_body.WriteBuffer(lp_listing->constData(), static_cast<unsigned long>(lp_listing->size()))
        || !CompressMessage(PM_FOLDER_CONTENTS_RESPONSE, l_body, l_message))
    {
        Log("Shared", 1, QString("Could not compress the contents of folder %1 for user %2")
                             .arg(QString::fromUtf8(i_folder.data(), qsizetype(i_folder.size())), Latin1(i_user)));
        return;
    }
    SendReply(i_user, l_message);
}
