#pragma once

#include <system_error>

#include "foundation/store_manager.h"
#include "proxy.h"
#include "session/bytes.h"
#include "session/route.h"
#include "session/transfer_session.h"

// The handlers common to both variants of the proxy.
namespace nrvopen::proxy_handler {

// Start and Stop answer in the transfer words of their own.
DBusHandlerResult start(transfer_session& session, nrvl::StoreManager& store);
DBusHandlerResult stop(transfer_session& session, nrvl::StoreManager& store);

bytes close(route::call& call, std::error_code& ec);
bytes get_type(route::call& call, std::error_code& ec);
bytes get_is_secure(route::call& call, std::error_code& ec);
bytes create(route::call& call, std::error_code& ec);
bytes deinit(route::call& call, std::error_code& ec);

}  // namespace nrvopen::proxy_handler
