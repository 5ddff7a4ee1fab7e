#pragma once

#include <system_error>

#include "session/bytes.h"
#include "session/route.h"

class Database;

// The shape of the daemon's request workers. The dispatch has logged the
// request, found the database and tested the row's guard; behind the open,
// open-and-secured and administrator guards it has also read the request
// through the session's context, so call.payload() gives it without an
// error. A worker returns the reply envelope (reply_builder's bytes) or
// sets the error code, whose error envelope the row sends after logging
// the row's warning; it never answers by itself and never logs that
// warning again. Whatever a worker decodes from the payload it decodes
// inside a catch of std::exception, answering "nrvctl" 8196 for input it
// cannot read.
using database_worker = bytes (*)(route::call& call, Database& database, std::error_code& ec);
