/*
 * Keeps the database of our shared files in step with the disk. Each shared_folder item is walked
 * recursively, each file found gets a shared_file item linked to its folder, name and size, and
 * files no longer on disk are removed. A new file is indexed by search tokens drawn from its
 * folder path and name, and an unscanned MP3 name raises MP3ScanRequired, whose answer returns
 * through OnMP3Scanned and is matched to its item by GetSharedFileItem. RescanShares drives a full
 * pass and reports how many files came and went.
 */
#include "shares/SharedFoldersManager.h"

#include "data/Log.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <string_view>

namespace
{
    // Folder paths are held as UTF-8 bytes, while share names are decoded byte per character by
    // FromLatin1.
    QString FromUtf8(const std::string& i_text)
    {
        return QString::fromUtf8(i_text.data(), qsizetype(i_text.size()));
    }

    QString FromLatin1(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }

    std::string ToUtf8(const QString& i_text)
    {
        const QByteArray l_bytes = i_text.toUtf8();
        return std::string(l_bytes.constData(), std::size_t(l_bytes.size()));
    }

    // Names the scanner is asked about: longer than the extension, ending in it
    // spelled all small or all capital.
    bool IsMP3Name(const std::string& i_name)
    {
        // A name of four characters or fewer has nothing before the extension, so a bare ".mp3" is
        // not asked about; the check also keeps the substr start from going below zero.
        if (i_name.size() <= 4)
            return false;
        const std::string_view l_end = std::string_view(i_name).substr(i_name.size() - 4);
        return l_end == ".mp3" || l_end == ".MP3";
    }
}

const std::set<Item*>& SharedFoldersManager::ConnectedItems(Item* ip_item, Type* ip_type)
{
    // Callers get a reference to the item's own set, so the empty case needs a set that outlives
    // the call; one static set serves every type with no links.
    static const std::set<Item*> s_none;
    const TypeItemsMap& l_map = ip_item->GetTypeItemsMap();
    const TypeItemsMap::const_iterator l_entry = l_map.find(ip_type);
    return l_entry == l_map.end() ? s_none : l_entry->second.set;
}

bool SharedFoldersManager::IsSearchTokenSeparator(unsigned char i_char)
{
    // Bytes from 0x80 up never split, so a multi-byte UTF-8 character stays inside its token;
    // every other ASCII byte that is not a letter or digit separates.
    if (i_char >= 0x80)
        return false;
    return !((i_char >= '0' && i_char <= '9') || (i_char >= 'A' && i_char <= 'Z') || (i_char >= 'a' && i_char <= 'z'));
}

void SharedFoldersManager::RescanShares()
{
    const ItemSet l_shares = d.GetType("shared_folder")->GetItems();
    m_sharedFilesAdded = 0;
    m_sharedFilesRemoved = 0;
    for (Item* lp_share : l_shares)
    {
        // Unlinking every folder first lets the pass relink only folders still reachable on disk;
        // folders left with no share afterwards have vanished or left every share.
        ItemPtr(lp_share).Disconnect("shared_file_folder");
        AddSharedFiles(lp_share->GetValue(), lp_share->GetValue());
    }

    Type* lp_shareType = d.GetType("shared_folder");
    // Files of those orphaned folders were never visited by the pass, so they are counted as
    // removed here, before RemoveDisconnectedItems deletes them.
    for (Item* lp_folder : mp_sharedFileFolderType->GetItems())
        if (ConnectedItems(lp_folder, lp_shareType).empty())
            m_sharedFilesRemoved += int(ConnectedItems(lp_folder, mp_sharedFileType).size());
    d.RemoveDisconnectedItems();

    emit SharedFilesRescanned(m_sharedFilesAdded, m_sharedFilesRemoved);
}

void SharedFoldersManager::AddSharedFiles(std::string i_share, std::string i_folder)
{
    // Each level pushes its canonical path and pops it on return, so the vector holds just the
    // chain from the share down to the current folder.
    std::vector<QString> l_ancestors;
    AddSharedFiles(i_share, i_folder, l_ancestors);
}

void SharedFoldersManager::AddSharedFiles(const std::string& i_share, const std::string& i_folder,
                                          std::vector<QString>& io_ancestors)
{
    const QString l_folderPath = FromUtf8(i_folder);
    Log("Shared", 1, QString("Adding folder %1 as part of sharing %2").arg(l_folderPath, FromLatin1(i_share)));

    ItemPtr l_folder = mp_sharedFileFolderType->GetItem(i_folder);
    ItemPtr l_share = d.GetType("shared_folder")->GetItem(i_share);
    l_share.Connect(l_folder);

    // A copy of the files the folder held before this pass: each one still on disk is erased from
    // it, and whatever remains at the end has vanished.
    std::set<Item*> l_previous = ConnectedItems(l_folder, mp_sharedFileType);

    // The canonical path resolves symbolic links, so a link back to a folder above is recognised
    // as a cycle.
    const QString l_canonical = QFileInfo(l_folderPath).canonicalFilePath();
    io_ancestors.push_back(l_canonical);

    // No hidden or system entries: FIFOs, sockets, devices and broken links stay out
    // with them, so nothing below can block on opening one.
    const QFileInfoList l_entries =
        QDir(l_folderPath).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& l_entry : l_entries)
    {
        const std::string l_absolutePath = ToUtf8(l_entry.absoluteFilePath());
        // Peers spell paths with backslashes, so such a name could never be asked for
        // or shown to them as one name.
        if (l_entry.fileName().contains('\\'))
        {
            Log("Shared", 1, QString("Skipping %1: its name holds a backslash").arg(FromUtf8(l_absolutePath)));
            continue;
        }
        if (l_entry.isDir())
        {
            const QString l_target = l_entry.canonicalFilePath();
            // Recursing into an ancestor would never end; a folder linked from elsewhere that is
            // not an ancestor is still scanned, once per path reaching it.
            if (std::find(io_ancestors.begin(), io_ancestors.end(), l_target) != io_ancestors.end())
            {
                Log("Shared", 1, QString("Skipping folder %1: it leads back to %2").arg(FromUtf8(l_absolutePath), l_target));
                continue;
            }
            AddSharedFiles(i_share, l_absolutePath, io_ancestors);
            continue;
        }

        const std::string l_name = ToUtf8(l_entry.fileName());
        ItemPtr l_file;
        ItemPtr l_nameItem = mp_sharedFileNameType->HasItem(l_name);
        // A name never seen before belongs to no existing file, so the item is made and the search
        // for a matching file is skipped.
        if (l_nameItem.IsNull())
            l_nameItem = mp_sharedFileNameType->GetItem(l_name);
        else
        {
            // The one file of this folder with this name: walk the smaller side.
            const std::set<Item*>& l_ofName = ConnectedItems(l_nameItem, mp_sharedFileType);
            const std::set<Item*>& l_ofFolder = ConnectedItems(l_folder, mp_sharedFileType);
            // Example: a name held by 3 files against a folder of 500 files takes 3 lookups rather
            // than 500.
            if (l_ofName.size() <= l_ofFolder.size())
            {
                for (Item* lp_file : l_ofName)
                    if (l_ofFolder.count(lp_file) != 0)
                        l_file = lp_file;
            }
            else
            {
                for (Item* lp_file : l_ofFolder)
                    if (l_ofName.count(lp_file) != 0)
                        l_file = lp_file;
            }
        }

        // A known file keeps its item, tokens and scan results; erasing it from the previous set
        // is all that records it is still there.
        if (!l_file.IsNull())
            l_previous.erase(l_file);
        else
        {
            // New files count toward m_sharedFilesAdded, which RescanShares resets before each
            // full pass.
            l_file = l_folder.NewItem("shared_file");
            l_file.Connect(l_nameItem);
            l_file.Connect(mp_sharedFileSizeType->GetItem(static_cast<long long>(l_entry.size())));
            ++m_sharedFilesAdded;
        }

        // The path goes out one character per UTF-8 byte; OnMP3Scanned turns it back with
        // toLatin1, which restores the same bytes for the lookup.
        if (IsMP3Name(l_name) && !l_file.IsConnected("is_scanned"))
            emit MP3ScanRequired(QString::fromLatin1(l_absolutePath.data(), qsizetype(l_absolutePath.size())));

        // A file's tokens are connected all at once and only leave with the file, so a
        // file with any is indexed already; files from the data file come without.
        if (ConnectedItems(l_file, mp_searchTokenType).empty())
            TokenizeSharedFile(l_file);
    }
    // Leaving this folder: siblings scanned next by the caller must not see it as an ancestor.
    io_ancestors.pop_back();

    // Files whose names no longer appear, including ones now skipped for a backslash, are deleted
    // and counted as removed.
    for (Item* lp_gone : l_previous)
    {
        ItemPtr(lp_gone).Remove();
        ++m_sharedFilesRemoved;
    }
}

void SharedFoldersManager::OnSharedFolderAdded(Item* ip_folder)
{
    // A newly shared folder is its own share root and is scanned at once.
    AddSharedFiles(ip_folder->GetValue(), ip_folder->GetValue());
}

void SharedFoldersManager::OnSharedFileFolderAdded(Item* ip_folderName)
{
    // Links the folder name to the key item GetSharedFileItem looks folders up by; several
    // spellings can reach one key item.
    ip_folderName->Connect(d.GetType("shared_file_folder_lowercase_name")->GetItem(GetAbsoluteFileName(ip_folderName->GetValue())));
}

void SharedFoldersManager::OnSharedFileNameAdded(Item* ip_fileName)
{
    ip_fileName->Connect(d.GetType("shared_file_lowercase_name")->GetItem(GetAbsoluteFileName(ip_fileName->GetValue())));
}

std::vector<std::string> SharedFoldersManager::GetSearchTokens(std::string i_text)
{
    // Only ASCII letters are lowered; bytes of other letters pass unchanged.
    for (char& l_char : i_text)
        if (l_char >= 'A' && l_char <= 'Z')
            l_char = char(l_char - 'A' + 'a');

    std::vector<std::string> l_tokens;
    auto l_split = [&](auto i_isSeparator) {
        std::size_t l_start = 0;
        while (l_start < i_text.size())
        {
            while (l_start < i_text.size() && i_isSeparator(static_cast<unsigned char>(i_text[l_start])))
                ++l_start;
            std::size_t l_end = l_start;
            while (l_end < i_text.size() && !i_isSeparator(static_cast<unsigned char>(i_text[l_end])))
                ++l_end;
            if (l_end > l_start)
                l_tokens.push_back(i_text.substr(l_start, l_end - l_start));
            l_start = l_end;
        }
    };
    // Two passes over the same text: the first yields words inside names, the second whole pieces
    // between spaces and slashes. Example: "music\my-song.mp3" gives "music", "my", "song", "mp3",
    // then "music" and "my-song.mp3".
    l_split(&SharedFoldersManager::IsSearchTokenSeparator);
    l_split([](unsigned char i_char) { return i_char == ' ' || i_char == '/' || i_char == '\\'; });
    return l_tokens;
}

void SharedFoldersManager::TokenizeSharedFile(ItemPtr i_sharedFile)
{
    // The backslash between folder and name lets the second pass split them even though the folder
    // path uses forward slashes.
    for (const std::string& l_token : GetSearchTokens(i_sharedFile.HasItem("shared_file_folder").AsString() + "\\"
                                                      + i_sharedFile.HasItem("shared_file_name").AsString()))
        i_sharedFile.Connect(mp_searchTokenType->GetItem(l_token));
}

ItemPtr SharedFoldersManager::GetSharedFileItem(std::string i_filePath)
{
    const std::string l_key = GetAbsoluteFileName(i_filePath);
    ItemPtr l_folderKey = d.GetType("shared_file_folder_lowercase_name")->HasItem(GetFolder(l_key));
    ItemPtr l_nameKey = d.GetType("shared_file_lowercase_name")->HasItem(GetFileName(l_key));
    // Without both key items no shared file can match, so a null item is returned.
    if (l_folderKey.IsNull() || l_nameKey.IsNull())
        return ItemPtr();

    const std::string l_exactFolder = GetFolder(i_filePath);
    const std::string l_exactName = GetFileName(i_filePath);
    // Letter case tells files apart on this system, so several may share the key:
    // the one spelled exactly as asked wins, else the first in path order.
    ItemPtr l_found;
    std::string l_foundPath;
    for (Item* lp_name : ConnectedItems(l_nameKey, mp_sharedFileNameType))
        for (Item* lp_file : ConnectedItems(lp_name, mp_sharedFileType))
        {
            ItemPtr l_fileFolder = ItemPtr(lp_file).HasItem("shared_file_folder");
            if (l_fileFolder.IsNull() || !l_fileFolder.IsConnected(l_folderKey))
                continue;
            if (l_fileFolder->GetValue() == l_exactFolder && lp_name->GetValue() == l_exactName)
                return lp_file;
            // Inexact matches are ranked by the folder and name joined with "/", compared byte by
            // byte, so the result does not depend on set order.
            std::string l_path = l_fileFolder->GetValue() + "/" + lp_name->GetValue();
            if (l_found.IsNull() || l_path < l_foundPath)
            {
                l_found = lp_file;
                l_foundPath = std::move(l_path);
            }
        }
    return l_found;
}

void SharedFoldersManager::OnMP3Scanned(QString i_file, int i_mpegVersion, QString i_channelMode, int i_frequency,
                                        bool i_isVBR, int i_bitrate)
{
    Log("MP3 Scanning", 1, QString("Scanned %1").arg(i_file));
    const QByteArray l_path = i_file.toLatin1();
    ItemPtr l_file = GetSharedFileItem(std::string(l_path.constData(), std::size_t(l_path.size())));
    // A file removed or unshared before its scan came back is not found, and the result is
    // dropped.
    if (l_file.IsNull())
        return;
    const QByteArray l_mode = i_channelMode.toLatin1();
    l_file.Connect(d.GetType("mpeg_version")->GetItem(i_mpegVersion));
    l_file.Connect(d.GetType("channel_mode")->GetItem(std::string(l_mode.constData(), std::size_t(l_mode.size()))));
    l_file.Connect(d.GetType("audio_frequency")->GetItem(i_frequency));
    l_file.Connect(d.GetType("bitrate_mode")->GetItem(i_isVBR ? "vbr" : "cbr"));
    l_file.Connect(d.GetType("bitrate")->GetItem(i_bitrate));
    // This is the link AddSharedFiles checks before asking for another scan; one global item marks
    // every scanned file.
    l_file.Connect(d.GetType("is_scanned")->GetGlobalNullItem());
}
