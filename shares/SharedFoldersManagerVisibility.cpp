/*
 * Decides which shared folders and files a user may browse. A user flagged unshared sees nothing,
 * public folders are open to everyone else, and users on the user list also see folders flagged
 * for the list and folders linked to their groups. GetUserSharedFolders collects the whole set,
 * while IsFileSharedWithUser checks one file's folders against the same rules and stops at the
 * first rule that grants it.
 */
#include "shares/SharedFoldersManager.h"

namespace
{
    // Every shared folder that carries the flag i_flag, however the flag items are
    // shared between folders.
    void AddFlaggedFolders(const char* ip_flag, ItemSet& io_folders)
    {
        for (Item* lp_flag : d.GetType(ip_flag)->GetItems())
            io_folders.Add(ItemPtr(lp_flag).GetItems("shared_folder"));
    }

    bool AnyFlagged(const ItemSet& i_folders, const char* ip_flag)
    {
        for (Item* lp_folder : i_folders)
            if (ItemPtr(lp_folder).IsConnected(ip_flag))
                return true;
        return false;
    }
}

ItemSet SharedFoldersManager::GetUserSharedFolders(std::string i_user)
{
    ItemSet l_folders;
    ItemPtr l_user = d.GetType("user")->HasItem(i_user);
    if (!l_user.IsNull() && l_user.IsConnected("unshared"))
        return l_folders;
    AddFlaggedFolders("shared_public", l_folders);
    ItemPtr l_listed = l_user.HasItem("in_user_list");
    if (l_listed.IsNull())
        return l_folders;
    AddFlaggedFolders("shared_userlist", l_folders);
    for (Item* lp_group : l_listed.GetItems("user_list_group"))
        l_folders.Add(ItemPtr(lp_group).GetItems("shared_folder"));
    return l_folders;
}

bool SharedFoldersManager::IsFileSharedWithUser(ItemPtr i_sharedFile, std::string i_user)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    if (l_user.IsConnected("unshared"))
        return false;
    const ItemSet l_folders = i_sharedFile.HasItem("shared_file_folder").GetItems("shared_folder");
    if (AnyFlagged(l_folders, "shared_public"))
        return true;
    ItemPtr l_listed = l_user.HasItem("in_user_list");
    if (l_listed.IsNull())
        return false;
    if (AnyFlagged(l_folders, "shared_userlist"))
        return true;
    for (Item* lp_group : l_listed.GetItems("user_list_group"))
        if (!l_folders.Connected(ItemPtr(lp_group)).empty())
            return true;
    return false;
}
