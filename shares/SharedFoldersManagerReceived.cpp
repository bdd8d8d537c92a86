// Share lists received from other users, stored as user_share trees, and the
// attribute text shown for a received file.

#include "shares/SharedFoldersManager.h"

#include "data/Log.h"
#include "server/Settings.h"

namespace
{
    // A replaced list goes whole, at once. Left to the sweep, its files would stay
    // for as long as a bitrate or mode item they hold is also held by one of our own
    // files, since the sweep keeps whatever such a value item reaches: every
    // repeated browse would keep the list before. A browser still showing the old
    // list finds its folders and files gone.
    void RemoveUserShare(ItemPtr i_share)
    {
        for (Item* lp_folder : i_share.GetItems("user_share_folder"))
        {
            ItemPtr l_folder(lp_folder);
            l_folder.GetItems("user_share_file").Remove();
            l_folder.GetItems("user_share_folder_parent").Remove();
            l_folder.GetItems("user_share_folder_child").Remove();
            l_folder.Remove();
        }
        i_share.Remove();
    }
}

void SharedFoldersManager::OnUserShare(std::string i_user, FileInfoMap& i_share, AttributeTranslationTable&)
{
    Log("Shared", 1,
        QString("Received shared file list from user %1").arg(QString::fromLatin1(i_user.data(), qsizetype(i_user.size()))));

    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    ItemPtr l_old = l_user.HasItem("user_share");
    if (!l_old.IsNull())
        RemoveUserShare(l_old);
    ItemPtr l_share = l_user.NewItem("user_share");

    Type* lp_folderNameType = d.GetType("user_share_folder_name");
    Type* lp_folderType = d.GetType("user_share_folder");
    Type* lp_fileNameType = d.GetType("user_share_file_name");
    Type* lp_fileSizeType = d.GetType("user_share_file_size");
    Type* lp_bitrateType = d.GetType("bitrate");
    Type* lp_lengthType = d.GetType("length_seconds");
    Type* lp_modeType = d.GetType("bitrate_mode");
    for (const auto& l_entry : i_share)
    {
        ItemPtr l_folder = l_share.NewItem("user_share_folder");
        l_folder.Connect(lp_folderNameType->GetItem(l_entry.first));

        // A name without a separator is its own "parent": such a folder is a top one,
        // so the links always form a tree.
        const std::string l_parentName = GetParentFolder(l_entry.first);
        ItemPtr l_parentNameItem = l_parentName == l_entry.first ? ItemPtr() : lp_folderNameType->HasItem(l_parentName);
        if (!l_parentNameItem.IsNull())
            for (Item* lp_parent : ConnectedItems(l_parentNameItem, lp_folderType))
                if (lp_parent != l_folder.mp_item && ItemPtr(lp_parent).IsConnected(l_share))
                {
                    ItemPtr l_link = l_folder.NewItem("user_share_folder_parent");
                    l_link.Connect(ItemPtr(lp_parent).NewItem("user_share_folder_child"));
                    break;
                }

        for (const FileInfo& l_info : l_entry.second)
        {
            ItemPtr l_file = l_folder.NewItem("user_share_file");
            l_file.Connect(lp_fileNameType->GetItem(l_info.m_name));
            l_file.Connect(lp_fileSizeType->GetItem(l_info.m_fileSize));
            for (const auto& l_pair : l_info.m_attributeMap.m_map)
            {
                const int l_value = l_pair.second;
                switch (l_pair.first)
                {
                case ATTRIBUTE_BITRATE:
                    l_file.Connect(lp_bitrateType->GetItem(l_value));
                    break;
                case ATTRIBUTE_LENGTH_SECONDS:
                    l_file.Connect(lp_lengthType->GetItem(l_value));
                    break;
                case ATTRIBUTE_VBR:
                    l_file.Connect(lp_modeType->GetItem(l_value != 0 ? "vbr" : "cbr"));
                    break;
                default:
                    break;
                }
            }
        }
    }
    l_share.NewItem("user_share_loaded");
}

QString SharedFoldersManager::GetFileItemDisplayString(ItemPtr i_file)
{
    QString l_text;
    int l_number = 0;
    ItemPtr l_bitrate = i_file.HasItem("bitrate");
    if (!l_bitrate.IsNull() && ReadLeadingNumber(l_bitrate.AsString(), l_number))
        l_text += QString::number(l_number);
    const std::string l_mode = i_file.HasItem("bitrate_mode").AsString();
    if (l_mode == "vbr")
        l_text += " VBR";
    else if (l_mode == "cbr")
        l_text += " CBR";
    ItemPtr l_length = i_file.HasItem("length_seconds");
    if (!l_length.IsNull() && ReadLeadingNumber(l_length.AsString(), l_number))
        l_text += ", " + QString::fromStdString(FormatSeconds(long(l_number)));
    return l_text;
}
