#pragma once

#include "worker.h"

namespace key_manage_handler {

// GetPublicKey, on any session: the public key of the service's key pair,
// for which new key containers are made.
bytes get_service_public_key(route::call& call, Database& database, std::error_code& ec);

}  // namespace key_manage_handler
