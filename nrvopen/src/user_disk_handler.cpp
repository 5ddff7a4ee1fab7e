#include "user_disk_handler.h"

#include "session/reply.h"

// Placeholders until the vacancy, mount and EstablishSafe handlers land:
// each answers a plain failure, and nothing is claimed.
namespace nrvopen::user_disk_handler {

bytes get_vacant(route::call&, std::error_code&)
{
    return reply_builder::failure();
}

bytes set_vacant(route::call&, std::error_code&)
{
    return reply_builder::failure();
}

bytes mount(route::call&, std::error_code&)
{
    return reply_builder::failure();
}

bytes mount_uuid(route::call&, std::error_code&)
{
    return reply_builder::failure();
}

bytes establish_safe(route::call&, std::error_code&)
{
    return reply_builder::failure();
}

void caller_left(SessionContext&, const std::string&) {}

}  // namespace nrvopen::user_disk_handler
