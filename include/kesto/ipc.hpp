#pragma once

// KestoIPC: the frame codec and blocking frame I/O, the socket's location, the blocking client,
// the asynchronous server, and the message envelope with its catalogue and payload records.
//
// Failure is reported in one of three ways, each header saying which at its top: exceptions
// (the codec, the JSON records and envelope, the socket's location, the client, the server);
// returned values as the system calls return them, -1 or false with errno, errno 0 for the end
// of a stream (FileDescriptor, FrameIO); and nothing where failing is an expected outcome
// (NativeMessagingCodec::prefixFor). The C interface, <kesto/ipc.h>, returns a kesto_status.

#include <kesto/ipc/Envelope.hpp>
#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/IPCEndpoint.hpp>
#include <kesto/ipc/JSONCoding.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/Payloads.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>
