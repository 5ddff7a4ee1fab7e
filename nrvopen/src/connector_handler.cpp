#include "connector_handler.h"

#include <cerrno>

#include "session/reply.h"

// Placeholders until the connector's record, its close request and its
// start land: the handlers answer a plain failure and no connector starts.
namespace nrvopen::connector_handler {

bytes update_connector_state(route::call&, std::error_code&)
{
    return reply_builder::failure();
}

bytes get_connector_state(route::call&, std::error_code&)
{
    return reply_builder::failure();
}

bool try_terminate_connector(ConnectorContext& connector)
{
    return connector.state != 0;
}

bool spawn_nrvface(const ConfigContext&, std::error_code& ec)
{
    ec = std::error_code(ENOSYS, std::generic_category());
    return false;
}

}  // namespace nrvopen::connector_handler
