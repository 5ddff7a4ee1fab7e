#include "key_manage_handler.h"

#include <utility>

#include "crypto/crypto_error.h"
#include "database/database.h"
#include "session/reply.h"

namespace key_manage_handler {

bytes get_service_public_key(route::call&, Database& database, std::error_code& ec)
{
    bytes key = database.crypto_service().get_public_key(ec);
    if (ec)
        return {};
    // Containers made for an empty key could be opened by no one: a key
    // pair that yields none is a fault of ours, not an answer.
    if (key.empty()) {
        ec = crypto_error::internal_error;
        return {};
    }
    return reply_builder(reply_status_code::success, std::move(key)).obtain();
}

}  // namespace key_manage_handler
