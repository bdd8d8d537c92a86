/*
 * Builds a library-shaped graph in a Data object in two steps. The constructor declares every type
 * and relates them. It also tells the DataSaver which types are saved on their own and which are
 * saved through a connection to another type. Fill then creates the items, finding each type by
 * name, so it must run after the constructor on the same Data. The constructor records in
 * m_resultBitrate and m_resultLength which value types the search results use, and Fill reads them
 * back.
 */
#pragma once

// A realistic graph of a user's library for the data file and sweep benchmarks:
// shared folders holding scanned files (each with its folder, name, size, bitrate and
// length) and a few searches whose results carry bitrates and lengths too. The types
// are declared here the way the shared-folders manager and peer messaging declare
// them, and the saver keeps what they keep.

#include "BenchSupport.h"

#include "data/Data.h"
#include "data/DataSaver.h"

#include <string>
#include <vector>

namespace BenchSupport
{
    struct SharedFilesGraph
    {
        // i_sharedValues: the search results use the same `bitrate` and
        // `length_seconds` items as the shared files; otherwise they have value items
        // of their own (types `result_bitrate` and `result_length_seconds`).
        explicit SharedFilesGraph(Data& io_data, DataSaver& io_saver, bool i_sharedValues = true) : m_data(io_data)
        {
            // The settings pair: global relates Many-to-One with global_value, and global_value is
            // saved through its connection to global rather than on its own.
            Type* lp_global = Declare("global", true, false);
            Type* lp_globalValue = Declare("global_value", false, false);
            lp_global->RelateToType(lp_globalValue, Many, One, false);
            io_saver.AddSavedType("global");
            io_saver.AddSavedByConnectionType("global_value", "global");

            Type* lp_folder = Declare("shared_folder", true, false);
            Type* lp_fileFolder = Declare("shared_file_folder", false, false);
            Type* lp_file = Declare("shared_file", false, true);
            Type* lp_scanned = Declare("is_scanned", false, true);
            // Folders and files meet at shared_file_folder: shared folders relate Many-to-Many to
            // file folders, while each file relates Many-to-One to a file folder and to
            // is_scanned.
            lp_folder->RelateToType(lp_fileFolder, Many, Many, false);
            lp_file->RelateToType(lp_fileFolder, Many, One, false);
            lp_file->RelateToType(lp_scanned, Many, One, false);
            io_saver.AddSavedType("shared_folder");
            io_saver.AddSavedType("is_scanned");
            // Only shared_folder and is_scanned are saved directly. Files are saved through
            // is_scanned and file folders through files, so the saver follows a chain of
            // connections.
            io_saver.AddSavedByConnectionType("shared_file", "is_scanned");
            io_saver.AddSavedByConnectionType("shared_file_folder", "shared_file");
            for (const char* ip_name : {"shared_file_name", "shared_file_size", "bitrate", "length_seconds"})
            {
                lp_file->RelateToType(Declare(ip_name, false, false), Many, One, false);
                io_saver.AddSavedByConnectionType(ip_name, "shared_file");
            }

            Type* lp_request = Declare("search_request", true, false);
            Type* lp_results = Declare("search_results", true, true);
            Type* lp_result = Declare("search_result", false, true);
            // These two relations pass true as the last argument, unlike every other relation
            // here. None of the search types is registered with the saver.
            lp_request->RelateToType(lp_results, One, Many, true);
            lp_results->RelateToType(lp_result, One, Many, true);
            const char* lp_resultBitrate = i_sharedValues ? "bitrate" : "result_bitrate";
            const char* lp_resultLength = i_sharedValues ? "length_seconds" : "result_length_seconds";
            // With shared values the result types reuse bitrate and length_seconds, which the file
            // loop already declared, so only the separate result_ types need declaring.
            if (!i_sharedValues)
            {
                Declare(lp_resultBitrate, false, false);
                Declare(lp_resultLength, false, false);
            }
            for (const char* ip_name : {"search_result_file_name", "search_result_file_folder", "search_result_file_size"})
                lp_result->RelateToType(Declare(ip_name, false, false), Many, One, false);
            lp_result->RelateToType(m_data.GetType(lp_resultBitrate), Many, One, false);
            lp_result->RelateToType(m_data.GetType(lp_resultLength), Many, One, false);
            // Both pointers refer to string literals, so they stay valid for the object's whole
            // life.
            m_resultBitrate = lp_resultBitrate;
            m_resultLength = lp_resultLength;
        }

        // i_files files over 100 folders of 4 shared folders; i_results search
        // results over 20 searches.
        void Fill(unsigned int i_files, unsigned int i_results)
        {
            Type* lp_global = m_data.GetType("global");
            Type* lp_globalValue = m_data.GetType("global_value");
            for (const char* ip_key : {"username", "password", "listening_port", "use_upnp", "transfer_req_counter"})
                lp_global->NewItem(ip_key)->Connect(lp_globalValue->NewItem(std::string(ip_key) + " value"));

            Type* lp_folder = m_data.GetType("shared_folder");
            Type* lp_fileFolder = m_data.GetType("shared_file_folder");
            Type* lp_file = m_data.GetType("shared_file");
            // One is_scanned item is fetched once and connected to every scanned file.
            Item* lp_scanned = m_data.GetType("is_scanned")->GetGlobalNullItem();
            Type* lp_name = m_data.GetType("shared_file_name");
            Type* lp_size = m_data.GetType("shared_file_size");
            Type* lp_bitrate = m_data.GetType("bitrate");
            Type* lp_length = m_data.GetType("length_seconds");
            std::vector<Item*> l_folders;
            // 100 file folders, each under one of four shared folder names picked by l_index % 4.
            // The vector keeps what Connect returns, and files are later connected to it.
            for (unsigned int l_index = 0; l_index < 100; ++l_index)
            {
                Item* lp_shared = lp_folder->NewItem("/home/user/" + Words(l_index % 4, 1));
                l_folders.push_back(lp_shared->Connect(lp_fileFolder->NewItem("/home/user/" + Words(l_index % 4, 1) + "/" + FolderName(l_index))));
            }
            // File l_index goes to folder l_index % 100: with 1000 files each folder gets ten, and
            // file 237 lands in folder 37.
            for (unsigned int l_index = 0; l_index < i_files; ++l_index)
            {
                FileInfo l_info = MakeFile(l_index, "");
                Item* lp_item = lp_file->NewItem();
                lp_item->Connect(l_folders[l_index % l_folders.size()]);
                lp_item->Connect(lp_name->NewItem(l_info.m_name));
                lp_item->Connect(lp_size->NewItem(l_info.m_fileSize));
                // Files whose index ends in 0 to 7 get a bitrate, a length and the scanned mark.
                // With i_files = 1000 that makes 800 scanned files and 200 with name and size
                // only.
                if (l_index % 10 < 8)
                {
                    lp_item->Connect(lp_bitrate->NewItem(Bitrate(l_index)));
                    lp_item->Connect(lp_length->NewItem(Length(l_index)));
                    lp_item->Connect(lp_scanned);
                }
            }

            Type* lp_request = m_data.GetType("search_request");
            Type* lp_results = m_data.GetType("search_results");
            Type* lp_result = m_data.GetType("search_result");
            Type* lp_resultName = m_data.GetType("search_result_file_name");
            Type* lp_resultFolder = m_data.GetType("search_result_file_folder");
            Type* lp_resultSize = m_data.GetType("search_result_file_size");
            Type* lp_resultBitrate = m_data.GetType(m_resultBitrate);
            Type* lp_resultLength = m_data.GetType(m_resultLength);
            std::vector<Item*> l_resultSets;
            // Twenty requests keyed 1000 to 1019, each connected to its own result set.
            for (unsigned int l_index = 0; l_index < 20; ++l_index)
                l_resultSets.push_back(lp_request->NewItem(1000 + l_index)->Connect(lp_results->NewItem()));
            for (unsigned int l_index = 0; l_index < i_results; ++l_index)
            {
                // Results take their data from index l_index * 7 + 3, so they do not follow the
                // files in order: result 0 uses index 3 and result 1 uses 10.
                FileInfo l_info = MakeFile(l_index * 7 + 3, "");
                Item* lp_item = l_resultSets[l_index % l_resultSets.size()]->Connect(lp_result->NewItem());
                lp_item->Connect(lp_resultName->NewItem(l_info.m_name));
                // Only 37 different folder names appear among the results.
                lp_item->Connect(lp_resultFolder->NewItem(FolderName(l_index % 37)));
                lp_item->Connect(lp_resultSize->NewItem(l_info.m_fileSize));
                lp_item->Connect(lp_resultBitrate->NewItem(Bitrate(l_index * 7 + 3)));
                lp_item->Connect(lp_resultLength->NewItem(Length(l_index * 7 + 3)));
            }
        }

        std::size_t FileCount() const { return m_data.GetType("shared_file")->GetItemCount(); }

    private:
        // Every type here passes true as NewType's last argument.
        Type* Declare(const char* ip_name, bool i_primary, bool i_null) { return m_data.NewType(ip_name, i_primary, i_null, true); }
        // Cycles on index % 3: 320, 192, or 128 plus 8 times index % 7, which ranges from 128 to
        // 176. Index 5 gives 5 % 3 = 2 and 5 % 7 = 5, so 168.
        static int Bitrate(unsigned int i_index) { return i_index % 3 == 0 ? 320 : (i_index % 3 == 1 ? 192 : 128 + int(i_index % 7) * 8); }
        // The unsigned product wraps modulo 2^32 before % 480, so lengths fall in 120 to 599.
        // Index 1 gives 2654435761 % 480 = 241, so 361.
        static int Length(unsigned int i_index) { return 120 + int(i_index * 2654435761u % 480); }

        // Only a reference is held, so the Data must outlive this object.
        Data& m_data;
        // Defaults matching the shared case; the constructor overwrites both.
        const char* m_resultBitrate = "bitrate";
        const char* m_resultLength = "length_seconds";
    };
}
