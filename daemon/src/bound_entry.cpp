/*
 * Looks up a session's entry by its user identifier and returns it only when the entry's name
 * equals the session's user name, so admin, user and entry all yield null otherwise.
 */
#include "bound_entry.h"

namespace bound {

namespace {

template <typename Entry>
Entry* if_named(Entry* entry, const transfer_session_safe& session)
{
    // An empty session name never matches, even an entry whose name is empty too.
    return entry != nullptr && !session.user_name().empty() && entry->name() == session.user_name() ? entry : nullptr;
}

}  // namespace

db::AdminEntry* admin(transfer_session_safe& session, Database& database)
{
    return if_named(database.select_admin_entry(session.user_id()), session);
}

db::UserEntry* user(transfer_session_safe& session, Database& database)
{
    return if_named(database.select_user_entry(session.user_id()), session);
}

db::BasicEntry* entry(transfer_session_safe& session, Database& database)
{
    // An administrator's session is looked up only among administrator entries.
    if (session.is_admin())
        return admin(session, database);
    return user(session, database);
}

}  // namespace bound
