#pragma once

// The decoders of the central server's messages, one per code. Each reads the body
// of its message (the stream positioned after the code) as far as it goes: every
// field starts at zero or empty, so what a short body leaves unread is zero or
// empty, never the bytes of an earlier message. Each turns what it read into items
// of the graph and signals of the server connection; nothing a message holds ends
// the link. Server::HandleMessage dispatches to them while a connection is up (the
// login reply is its own); benchmarks and tools may call one directly.

#include <QtGlobal>

class MemStream;
class Server;

using ServerMessageDecoder = void (*)(Server& io_server, MemStream& i_message);

// The decoder of a code, or null for a code that is ignored.
ServerMessageDecoder FindServerMessageDecoder(quint32 i_code);
