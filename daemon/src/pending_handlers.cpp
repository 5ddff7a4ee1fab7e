// Workers whose requests the daemon does not serve yet. Each answers
// "nrvctl" 8210 "Request not supported". Their own files replace these one
// by one.
#include "nrvctl_error.h"
#include "user_handler.h"

namespace {

bytes not_supported(std::error_code& ec)
{
    ec = nrvctl_error::not_supported;
    return {};
}

}  // namespace

namespace user_handler {

bytes insert_user(route::call&, Database&, std::error_code& ec)
{
    return not_supported(ec);
}

bytes delete_user(route::call&, Database&, std::error_code& ec)
{
    return not_supported(ec);
}

bytes is_user_registered(route::call&, Database&, std::error_code& ec)
{
    return not_supported(ec);
}

}  // namespace user_handler
