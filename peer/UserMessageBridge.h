#pragma once

// STAND-IN, to be deleted: addressing a peer message to a user by name belongs to
// PeerMessenger::SendMessage(std::string, MemStream&), which is being written
// elsewhere. Until it arrives, this sends over the user's newest messaging link and
// drops the message when there is none (no queue, no connection attempt). Callers
// switch to peerMessenger->SendMessage(i_user, i_message) when this file goes.

#include "data/MemStream.h"

#include <string>

void SendMessageToUser(const std::string& i_user, MemStream& i_message);
