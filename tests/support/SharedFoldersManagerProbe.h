#pragma once

// What tests and benchmarks reach inside the shared-folders manager: how many share
// lists it has built and keeps and how many folder listings it has walked for
// requests, and a way to make it build every answer anew, so that a kept answer
// can be held against a fresh one. None of it is part of what the rest of the
// program uses.

#include "shares/ShareListCache.h"
#include "shares/SharedFoldersManager.h"

#include <cstddef>

class SharedFoldersManagerProbe
{
public:
    static std::size_t GetShareListBuildCount(const SharedFoldersManager& i_manager) { return i_manager.GetShareListBuildCount(); }
    static std::size_t GetFolderListingCount(const SharedFoldersManager& i_manager) { return i_manager.GetFolderListingCount(); }
    static std::size_t GetKeptListCount(const SharedFoldersManager& i_manager) { return i_manager.mp_keptAnswers->GetKeptListCount(); }
    static void ForgetKeptAnswers(SharedFoldersManager& io_manager) { io_manager.ForgetKeptAnswers(); }
};
