/*
 * Turns peer messages into plain values and back, with no socket or graph involved. The Read
 * overloads take a MemStream already past the kind byte or code and fill a struct field by field,
 * stopping at the first field that fails. The two list readers also cap how many records they keep
 * while still reading to the end. The writers each return a fresh MemStream that holds the kind or
 * code first and then the fields, in the order the matching reader expects.
 */
#include "peer/PeerCodec.h"

namespace PeerCodec
{
    FirstMessageRead Read(MemStream& i_message, FirstMessage& o_message)
    {
        if (!i_message.Read(o_message.m_kind))
            return FirstMessageRead::NoKind;
        // An indirect response holds only its token, so the user and type fields are left as they
        // were.
        if (o_message.m_kind == INIT_INDIRECT_RESPONSE)
            return i_message.Read(o_message.m_token) ? FirstMessageRead::Read : FirstMessageRead::NoToken;
        // The trailing number is read and thrown away. An opening without it is still
        // ShortOpening, even when the user and type were read.
        unsigned int l_unused = 0;
        if (!i_message.Read(o_message.m_user) || !i_message.Read(o_message.m_type) || !i_message.Read(l_unused))
            return FirstMessageRead::ShortOpening;
        return FirstMessageRead::Read;
    }

    bool Read(MemStream& i_body, FolderRequest& o_message)
    {
        return i_body.Read(o_message.m_request) && i_body.Read(o_message.m_folder);
    }

    bool Read(MemStream& i_body, TransferRequest& o_message)
    {
        // Zeroed first, so the size stays 0 for any direction other than 1 and whenever reading
        // stops early.
        o_message.m_size = 0;
        if (!i_body.Read(o_message.m_direction) || !i_body.Read(o_message.m_token) || !i_body.Read(o_message.m_file))
            return false;
        // Only an offer to upload to us says how large the file is.
        return o_message.m_direction != 1 || i_body.Read(o_message.m_size);
    }

    bool Read(MemStream& i_body, TransferResponse& o_message)
    {
        unsigned char l_accepted = 0;
        // Any nonzero accepted byte counts as acceptance.
        if (!i_body.Read(o_message.m_token) || !i_body.Read(l_accepted))
            return false;
        o_message.m_accepted = l_accepted != 0;
        o_message.m_size = 0;
        o_message.m_sizeRead = false;
        if (o_message.m_accepted)
        {
            // The size is optional: this client itself never sends it.
            long long l_size = 0;
            // A missing size still returns true. Callers tell the two cases apart by m_sizeRead,
            // not by a size of 0.
            o_message.m_sizeRead = i_body.Read(l_size);
            o_message.m_size = o_message.m_sizeRead ? l_size : 0;
            o_message.m_reason.clear();
            return true;
        }
        // A refusal must carry its reason, or the whole read fails.
        return i_body.Read(o_message.m_reason);
    }

    bool Read(MemStream& i_body, FileMessage& o_message)
    {
        return i_body.Read(o_message.m_file);
    }

    bool Read(MemStream& i_body, PlaceInLine& o_message)
    {
        return i_body.Read(o_message.m_file) && i_body.Read(o_message.m_place);
    }

    bool Read(MemStream& i_body, UploadDenied& o_message)
    {
        return i_body.Read(o_message.m_file) && i_body.Read(o_message.m_reason);
    }

    bool ReadShareList(MemStream& i_plain, FileInfoMap& o_share, AttributeTranslationTable& o_table, std::size_t i_keep,
                       std::size_t* op_leftOut)
    {
        // The map read as InputStream reads any map, a folder stored once whole and
        // a repeated folder keeping the files read last, but with a count of files.
        o_share.clear();
        std::size_t l_taken = 0;
        std::size_t l_leftOut = 0;
        unsigned int l_folders = 0;
        // The folder count is checked against the reader's length limit before the loop trusts it.
        if (!i_plain.Read(l_folders) || l_folders > InputStream::MAXIMUM_LENGTH)
            return false;
        for (unsigned int l_folder = 0; l_folder < l_folders; ++l_folder)
        {
            // Whether a folder is kept is decided when it begins. For example, with i_keep 3 and
            // folders of 2, 5 and 4 files, the second folder is stored with 1 file and 4 left out.
            // The third folder is not stored, and all 4 of its files are counted as left out.
            const bool l_wanted = l_taken < i_keep;
            std::string l_name;
            unsigned int l_count = 0;
            if (!i_plain.Read(l_name) || !i_plain.Read(l_count) || l_count > InputStream::MAXIMUM_LENGTH)
                return false;
            FileInfoSet l_files;
            for (unsigned int l_index = 0; l_index < l_count; ++l_index)
            {
                FileInfo l_file;
                if (!i_plain.Read(l_file))
                    return false;
                if (l_taken < i_keep)
                {
                    // l_taken grows only by how much the set actually grew. A record that insert
                    // does not add uses none of i_keep and is not counted as left out.
                    const std::size_t l_before = l_files.size();
                    l_files.insert(l_files.end(), std::move(l_file));
                    l_taken += l_files.size() - l_before;
                }
                else
                    ++l_leftOut;
            }
            if (l_wanted)
                o_share.insert_or_assign(std::move(l_name), std::move(l_files));
        }
        if (op_leftOut != nullptr)
            *op_leftOut = l_leftOut;
        // A table that cannot be read leaves the share list valid, with an empty table.
        if (!i_plain.Read(o_table))
            o_table.clear();
        return true;
    }

    bool Read(MemStream& i_plain, SearchReplyHead& o_head)
    {
        return i_plain.Read(o_head.m_user) && i_plain.Read(o_head.m_token);
    }

    bool Read(MemStream& i_plain, SearchReplyFiles& o_files, std::size_t i_keep, bool i_cut)
    {
        // Every output is reset first, so any early return leaves zeros rather than an earlier
        // reply's values.
        o_files.m_files.clear();
        o_files.m_listed = 0;
        o_files.m_freeSlot = false;
        o_files.m_speed = 0;
        o_files.m_queued = 0;
        unsigned int l_count = 0;
        if (!i_plain.Read(l_count))
            return i_cut;
        if (l_count > InputStream::MAXIMUM_LENGTH)
            return false;
        // m_listed holds the count announced in the body, even when a cut body ends its list
        // sooner.
        o_files.m_listed = l_count;
        for (unsigned int l_index = 0; l_index < l_count; ++l_index)
        {
            FileInfo l_file;
            if (!i_plain.Read(l_file))
                return i_cut;
            if (o_files.m_files.size() < i_keep)
                o_files.m_files.push_back(std::move(l_file));
        }
        // The rest may be missing: what is not there counts as 0.
        unsigned char l_freeSlot = 0;
        if (!i_plain.Read(l_freeSlot))
            l_freeSlot = 0;
        o_files.m_freeSlot = l_freeSlot != 0;
        if (!i_plain.Read(o_files.m_speed))
            o_files.m_speed = 0;
        if (!i_plain.Read(o_files.m_queued))
            o_files.m_queued = 0;
        AttributeTranslationTable l_table;
        // The table is read only to move past it. Whether it reads is ignored.
        i_plain.Read(l_table);
        return true;
    }

    MemStream PeerConnection(const std::string& i_ownUser, const std::string& i_type)
    {
        MemStream l_message;
        l_message.Write(static_cast<unsigned char>(INIT_PEER_CONNECTION));
        l_message.Write(i_ownUser);
        l_message.Write(i_type);
        // The trailing 0 is the number the first-message reader reads and discards.
        l_message.Write(0u);
        return l_message;
    }

    MemStream IndirectResponse(unsigned int i_token)
    {
        MemStream l_message;
        l_message.Write(static_cast<unsigned char>(INIT_INDIRECT_RESPONSE));
        l_message.Write(i_token);
        return l_message;
    }

    MemStream GetSharedFileList()
    {
        MemStream l_message;
        l_message.Write(static_cast<unsigned int>(PM_GET_SHARED_FILE_LIST));
        return l_message;
    }

    MemStream QueueUpload(const std::string& i_file)
    {
        MemStream l_message;
        l_message.Write(static_cast<unsigned int>(PM_QUEUE_UPLOAD));
        l_message.Write(i_file);
        return l_message;
    }

    MemStream TransferRequestToUpload(unsigned int i_token, const std::string& i_fileName, long long i_fileSize)
    {
        MemStream l_message;
        l_message.Write(static_cast<unsigned int>(PM_TRANSFER_REQUEST));
        // Direction 1 is the only one the TransferRequest reader expects a size with, so the size
        // follows it here.
        l_message.Write(1u);
        l_message.Write(i_token);
        l_message.Write(i_fileName);
        l_message.Write(i_fileSize);
        return l_message;
    }

    MemStream TransferAccepted(unsigned int i_token, bool i_sendFileSize, long long i_fileSize)
    {
        MemStream l_message;
        l_message.Write(static_cast<unsigned int>(PM_TRANSFER_RESPONSE));
        l_message.Write(i_token);
        l_message.Write(static_cast<unsigned char>(1));
        // The size is written only when asked for, since the reader treats it as optional.
        if (i_sendFileSize)
            l_message.Write(i_fileSize);
        return l_message;
    }

    MemStream TransferDenied(unsigned int i_token, const std::string& i_reason)
    {
        MemStream l_message;
        l_message.Write(static_cast<unsigned int>(PM_TRANSFER_RESPONSE));
        l_message.Write(i_token);
        // A 0 byte marks a refusal, and the reader then requires the reason that follows.
        l_message.Write(static_cast<unsigned char>(0));
        l_message.Write(i_reason);
        return l_message;
    }

    MemStream UploadDeniedMessage(const std::string& i_file, const std::string& i_reason)
    {
        MemStream l_message;
        l_message.Write(static_cast<unsigned int>(PM_UPLOAD_DENIED));
        l_message.Write(i_file);
        l_message.Write(i_reason);
        return l_message;
    }
}
