#pragma once

// Declares the item types of peer messaging and their relations: the messaging
// links, the server-relayed requests of other users, the searches this client sent
// and the results that came back, the audio attributes, the queued unsent messages
// and our own connection attempts. The server connection fills some of them (a
// search's request item, user addresses and relayed requests), so they must exist
// before it decodes anything. Needs the `user` type of the server connection.
// Called once per process, by the peer messenger's constructor; none of these types
// is kept in the data file on peer messaging's account.
void DeclarePeerMessagingTypes();
