#pragma once
// The DataSnap TCP/IP server. Publish classes in a MethodTable (methods.h), hand it to a Server
// (server.h), start() it, stop() it. The stream and row codecs (stream_reader.h,
// stream_writer.h, row.h) are shared with the client library in client/.
#include "datasnap/errors.h"
#include "datasnap/methods.h"
#include "datasnap/server.h"
