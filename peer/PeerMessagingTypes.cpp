#include "peer/PeerMessagingTypes.h"

#include "data/Data.h"

namespace
{
    // Each item of ip_type holds at most one item of ip_other; one ip_other item may
    // be held by many.
    void HasOne(Type* ip_type, Type* ip_other)
    {
        ip_type->RelateToType(ip_other, Many, One, false);
    }

    // One partner each way.
    void OneEachWay(Type* ip_type, Type* ip_other)
    {
        ip_type->RelateToType(ip_other, One, One, false);
    }

    // ip_type owns the ip_other items: each belongs to one item of ip_type, and the
    // sweep takes it away once that owner is gone.
    void OwnsMany(Type* ip_type, Type* ip_other)
    {
        ip_type->RelateToType(ip_other, One, Many, true);
    }
}

void DeclarePeerMessagingTypes()
{
    // An undeclared `user` stops the program here.
    Type* lp_user = d.GetType("user");

    // Messaging links. Socket items are named by the socket's address.
    d.NewType("uninitialized_socket", true, false, false);
    Type* lp_peerSocket = d.NewType("peer_socket", true, false, false);
    Type* lp_connectionOpenTime = d.NewType("connection_open_time", false, false, true);
    Type* lp_lastActivityTime = d.NewType("last_activity_time", true, false, true);
    HasOne(lp_peerSocket, lp_user);
    HasOne(lp_peerSocket, lp_connectionOpenTime);
    HasOne(lp_peerSocket, lp_lastActivityTime);

    // Requests of other users, relayed by the server, to be connected to.
    Type* lp_peerConnectionRequest = d.NewType("peer_connection_request", true, true, false);
    Type* lp_peerConnectionRequestId = d.NewType("peer_connection_request_id", false, false, true);
    Type* lp_peerConnectionType = d.NewType("peer_connection_type", false, false, true);
    Type* lp_peerConnectionRequestSocket = d.NewType("peer_connection_request_socket", true, false, false);
    Type* lp_userAddress = d.NewType("user_address", false, false, true);
    Type* lp_userPort = d.NewType("user_port", false, false, true);
    Type* lp_socketCreationTime = d.NewType("socket_creation_time", false, false, true);
    HasOne(lp_peerConnectionRequest, lp_peerConnectionRequestId);
    OneEachWay(lp_peerConnectionRequest, lp_peerConnectionRequestSocket);
    HasOne(lp_peerConnectionRequest, lp_user);
    HasOne(lp_peerConnectionRequest, lp_peerConnectionType);
    HasOne(lp_peerConnectionRequestSocket, lp_socketCreationTime);
    HasOne(lp_user, lp_userAddress);
    HasOne(lp_user, lp_userPort);

    // Searches this client sent and the replies of other users.
    Type* lp_searchRequest = d.NewType("search_request", true, false, false);
    Type* lp_searchRequestText = d.NewType("search_request_text", false, false, true);
    Type* lp_wishlistSearch = d.NewType("wishlist_search", false, true, true);
    Type* lp_searchResults = d.NewType("search_results", true, true, true);
    Type* lp_searchResult = d.NewType("search_result", false, true, true);
    Type* lp_userAvailable = d.NewType("search_results_user_available", false, false, true);
    Type* lp_userSpeed = d.NewType("search_results_user_speed", false, false, true);
    Type* lp_uploadsInQueue = d.NewType("search_results_uploads_in_queue", false, false, true);
    Type* lp_fileName = d.NewType("search_result_file_name", false, false, true);
    Type* lp_fileFolder = d.NewType("search_result_file_folder", false, false, true);
    Type* lp_fileSize = d.NewType("search_result_file_size", false, false, true);
    HasOne(lp_searchRequest, lp_searchRequestText);
    HasOne(lp_searchRequest, lp_wishlistSearch);
    OwnsMany(lp_searchRequest, lp_searchResults);
    HasOne(lp_searchResults, lp_user);
    HasOne(lp_searchResults, lp_userAvailable);
    HasOne(lp_searchResults, lp_userSpeed);
    HasOne(lp_searchResults, lp_uploadsInQueue);
    OwnsMany(lp_searchResults, lp_searchResult);
    HasOne(lp_searchResult, lp_fileName);
    HasOne(lp_searchResult, lp_fileFolder);
    HasOne(lp_searchResult, lp_fileSize);

    // Audio attributes: the shared-folders manager relates the first five to its
    // shared files; results carry the last three.
    d.NewType("mpeg_version", false, false, true);
    d.NewType("channel_mode", false, false, true);
    d.NewType("audio_frequency", false, false, true);
    Type* lp_bitrateMode = d.NewType("bitrate_mode", false, false, true);
    Type* lp_bitrate = d.NewType("bitrate", false, false, true);
    Type* lp_lengthSeconds = d.NewType("length_seconds", false, false, true);
    HasOne(lp_searchResult, lp_bitrateMode);
    HasOne(lp_searchResult, lp_bitrate);
    HasOne(lp_searchResult, lp_lengthSeconds);

    // Messages waiting for a messaging link.
    Type* lp_unsentMessage = d.NewType("unsent_message", true, false, true);
    Type* lp_sendOrder = d.NewType("send_order", false, false, true);
    Type* lp_sendTime = d.NewType("send_time", false, false, true);
    HasOne(lp_unsentMessage, lp_user);
    OneEachWay(lp_unsentMessage, lp_sendOrder);
    HasOne(lp_unsentMessage, lp_sendTime);

    // Our own attempts to connect to a user, direct and relayed.
    Type* lp_connectToPeerRequest = d.NewType("connect_to_peer_request", true, true, true);
    Type* lp_connectToPeerRequestStatus = d.NewType("connect_to_peer_request_status", false, false, true);
    Type* lp_connectToPeerRequestSocket = d.NewType("connect_to_peer_request_socket", true, false, true);
    Type* lp_indirectConnectToPeerRequest = d.NewType("indirect_connect_to_peer_request", true, false, true);
    HasOne(lp_connectToPeerRequest, lp_connectToPeerRequestStatus);
    OneEachWay(lp_connectToPeerRequest, lp_connectToPeerRequestSocket);
    HasOne(lp_connectToPeerRequest, lp_user);
    HasOne(lp_connectToPeerRequest, lp_peerConnectionType);
    OneEachWay(lp_connectToPeerRequest, lp_indirectConnectToPeerRequest);
    HasOne(lp_connectToPeerRequestSocket, lp_socketCreationTime);
    HasOne(lp_connectToPeerRequestSocket, lp_user);
    HasOne(lp_connectToPeerRequestSocket, lp_peerConnectionType);
    HasOne(lp_indirectConnectToPeerRequest, lp_sendTime);
    HasOne(lp_indirectConnectToPeerRequest, lp_user);
    HasOne(lp_indirectConnectToPeerRequest, lp_peerConnectionType);
}
