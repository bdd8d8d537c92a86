#pragma once

// The peer messages as plain values: the first messages of a connection, the
// fields of the coded messages the messenger reads, and the bodies it writes. No
// graph, no socket: the messenger, benchmarks and fuzzers all read and build
// messages here.

#include "data/FileInfo.h"
#include "data/MemStream.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

namespace PeerCodec
{
    // The kind byte of a connection's first message.
    enum : unsigned char
    {
        INIT_INDIRECT_RESPONSE = 0,
        INIT_PEER_CONNECTION = 1,
    };

    // The codes the messenger itself reads or writes.
    enum : unsigned int
    {
        PM_GET_SHARED_FILE_LIST = 4,
        PM_SHARED_FILE_LIST = 5,
        PM_FILE_SEARCH_RESULT = 9,
        PM_GET_SHARED_FILES_IN_FOLDER = 36,
        PM_SHARED_FILES_IN_FOLDER = 37,
        PM_TRANSFER_REQUEST = 40,
        PM_TRANSFER_RESPONSE = 41,
        PM_QUEUE_UPLOAD = 43,
        PM_UPLOAD_PLACE_IN_LINE = 44,
        PM_UPLOAD_FAILED = 46,
        PM_UPLOAD_DENIED = 50,
    };

    // --- Reading a connection's first message ---------------------------------------
    // Any kind but INIT_INDIRECT_RESPONSE is a peer's own opening: its user, the
    // connection type and a number nobody reads. An indirect response carries the
    // token of the connection we asked that peer for.
    struct FirstMessage
    {
        unsigned char m_kind = 0;
        std::string m_user;
        std::string m_type;
        unsigned int m_token = 0;
    };
    enum class FirstMessageRead
    {
        Read,
        NoKind,
        ShortOpening,
        NoToken
    };
    FirstMessageRead Read(MemStream& i_message, FirstMessage& o_message);

    // --- Reading the fields after a code ---------------------------------------------
    // Each is false when a field it needs cannot be read; bytes after the last field
    // read are ignored.

    // 36
    struct FolderRequest
    {
        unsigned int m_request = 0;
        std::string m_folder;
    };
    bool Read(MemStream& i_body, FolderRequest& o_message);

    // 40: the size is there only when the direction is 1, else it is 0.
    struct TransferRequest
    {
        int m_direction = 0;
        unsigned int m_token = 0;
        std::string m_file;
        long long m_size = 0;
    };
    bool Read(MemStream& i_body, TransferRequest& o_message);

    // 41: accepted, with a size that may be missing; or refused, with a reason.
    struct TransferResponse
    {
        unsigned int m_token = 0;
        bool m_accepted = false;
        bool m_sizeRead = false;
        long long m_size = 0;
        std::string m_reason;
    };
    bool Read(MemStream& i_body, TransferResponse& o_message);

    // 43 and 46
    struct FileMessage
    {
        std::string m_file;
    };
    bool Read(MemStream& i_body, FileMessage& o_message);

    // 44
    struct PlaceInLine
    {
        std::string m_file;
        int m_place = 0;
    };
    bool Read(MemStream& i_body, PlaceInLine& o_message);

    // 50
    struct UploadDenied
    {
        std::string m_file;
        std::string m_reason;
    };
    bool Read(MemStream& i_body, UploadDenied& o_message);

    // The largest well-formed body of each plain coded message above: its code and
    // its fields, every string at the reader's length limit. Whatever a frame holds
    // past it comes after the last field read, which nobody reads. 0 for any other
    // code (the compressed bodies of 5 and 9 have bounds of their own).
    constexpr std::size_t LARGEST_STRING = 4 + InputStream::MAXIMUM_LENGTH;
    constexpr std::size_t LargestBody(unsigned int i_code)
    {
        constexpr std::size_t l_code = 4;
        switch (i_code)
        {
        case PM_GET_SHARED_FILES_IN_FOLDER: // number, folder
            return l_code + 4 + LARGEST_STRING;
        case PM_TRANSFER_REQUEST: // direction, token, file, size
            return l_code + 4 + 4 + LARGEST_STRING + 8;
        case PM_TRANSFER_RESPONSE: // token, accepted, then a size or the longer reason
            return l_code + 4 + 1 + LARGEST_STRING;
        case PM_QUEUE_UPLOAD: // file
        case PM_UPLOAD_FAILED:
            return l_code + LARGEST_STRING;
        case PM_UPLOAD_PLACE_IN_LINE: // file, place
            return l_code + LARGEST_STRING + 4;
        case PM_UPLOAD_DENIED: // file, reason
            return l_code + 2 * LARGEST_STRING;
        default:
            return 0;
        }
    }

    // The plain body of 5: the map, then the table, which becomes empty when it
    // cannot be read. False when the map cannot be read. Only the first i_keep
    // files are taken; the records after them, and the folders that begin after
    // them, are read all the same (the table follows them) and only counted in
    // op_leftOut.
    bool ReadShareList(MemStream& i_plain, FileInfoMap& o_share, AttributeTranslationTable& o_table,
                       std::size_t i_keep = SIZE_MAX, std::size_t* op_leftOut = nullptr);

    // The plain body of 9, read in the order the reply is judged: who and for which
    // search first, then the files and what follows them (each of those missing
    // counts as 0; the table is read and not kept).
    struct SearchReplyHead
    {
        std::string m_user;
        unsigned int m_token = 0;
    };
    bool Read(MemStream& i_plain, SearchReplyHead& o_head);
    // Only the first i_keep records are kept; the others are read all the same,
    // since the fields after the list are needed, and only counted. A body that was
    // cut short (i_cut) ends its list at the first record not whole in it, and
    // then what follows the list counts as missing.
    struct SearchReplyFiles
    {
        std::list<FileInfo> m_files;
        // Records in the reply, kept or not.
        std::size_t m_listed = 0;
        bool m_freeSlot = false;
        int m_speed = 0;
        int m_queued = 0;
    };
    bool Read(MemStream& i_plain, SearchReplyFiles& o_files, std::size_t i_keep, bool i_cut = false);

    // --- Writing ------------------------------------------------------------------------
    MemStream PeerConnection(const std::string& i_ownUser, const std::string& i_type);
    MemStream IndirectResponse(unsigned int i_token);
    MemStream GetSharedFileList();
    MemStream QueueUpload(const std::string& i_file);
    MemStream TransferRequestToUpload(unsigned int i_token, const std::string& i_fileName, long long i_fileSize);
    MemStream TransferAccepted(unsigned int i_token, bool i_sendFileSize, long long i_fileSize);
    MemStream TransferDenied(unsigned int i_token, const std::string& i_reason);
    MemStream UploadDeniedMessage(const std::string& i_file, const std::string& i_reason);
}
