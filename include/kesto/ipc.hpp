#pragma once

// KestoIPC: the frame codec and blocking frame I/O, the socket's location, the blocking client,
// the asynchronous server, and the message envelope with its catalogue and payload records.

#include <kesto/ipc/Envelope.hpp>
#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/IPCEndpoint.hpp>
#include <kesto/ipc/JSONCoding.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/Payloads.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>
