// Workers whose requests the daemon does not serve yet. Each answers
// "nrvctl" 8210 "Request not supported"; the two handshake steps keep what
// the session layer does without them. Their own files replace these one
// by one.
#include "database/database_error.h"
#include "foundation/logger.h"
#include "key_manage_handler.h"
#include "nrvctl_error.h"
#include "profile_manage_handler.h"
#include "stop_session_handler.h"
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

namespace profile_manage_handler {

bytes get_container(route::call&, Database&, std::error_code& ec)
{
    return not_supported(ec);
}

bytes get_profile(route::call&, Database&, std::error_code& ec)
{
    return not_supported(ec);
}

bytes info(route::call&, Database&, std::error_code& ec)
{
    return not_supported(ec);
}

bytes get_symmetric_material(route::call&, Database&, std::error_code& ec)
{
    return not_supported(ec);
}

bytes get_symmetric_material_uuid(route::call&, Database&, std::error_code& ec)
{
    return not_supported(ec);
}

bytes status(route::call&, Database&, std::error_code& ec)
{
    return not_supported(ec);
}

bytes get_admin_list(route::call&, Database&, std::error_code& ec)
{
    return not_supported(ec);
}

// No session can be bound to an entry while GetContainer is not served, so
// every call takes the refusal of a session without one.
void set_private_parameter(transfer_session& session, Database&)
{
    nrvl::Logger::warning("Unable to apply a token: %s", make_error_code(database_error::user_not_found).message());
    std::error_code unsent;
    session.protocol().refuse_token(unsent);
}

}  // namespace profile_manage_handler

namespace key_manage_handler {

bytes get_service_public_key(route::call&, Database&, std::error_code& ec)
{
    return not_supported(ec);
}

}  // namespace key_manage_handler

// The close frame is judged before anything is done for it; no disk can be
// mounted yet, so a secure close has nothing to take out of use.
void stop_session_handler(transfer_session& session, Database&)
{
    transfer_server& server = session.protocol();
    std::error_code checked;
    server.check_close(checked);
    session.close();
    std::error_code ignored;
    server.answer_close(ignored);
}
