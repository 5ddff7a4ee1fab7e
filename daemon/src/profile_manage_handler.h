#pragma once

#include "session/transfer_session.h"
#include "worker.h"

// The queries about administrators and users, and the handshake step that
// applies an entry's private parameter.
namespace profile_manage_handler {

// GetContainer: the name's bytes. No row guard: the worker looks the name
// up first, then refuses an opened session (guard::not_opened); it binds
// the session to the entry it found.
bytes get_container(route::call& call, Database& database, std::error_code& ec);
// GetProfile, on any session: the name's bytes.
bytes get_profile(route::call& call, Database& database, std::error_code& ec);
// GetInfo, GetSymmetricMaterial, GetSymmetricMaterialUuid: behind the open
// guard, on the session's bound entry.
bytes info(route::call& call, Database& database, std::error_code& ec);
bytes get_symmetric_material(route::call& call, Database& database, std::error_code& ec);
bytes get_symmetric_material_uuid(route::call& call, Database& database, std::error_code& ec);
// GetList and GetAdminList, behind the administrator guard.
bytes status(route::call& call, Database& database, std::error_code& ec);
bytes get_admin_list(route::call& call, Database& database, std::error_code& ec);

// SetPrivateParameter: a handshake step, answered in the handshake's own
// plain words, never with an envelope (the session has no cipher yet).
// Without a bound entry, or for an entry whose parameter is empty, it
// answers (256, 64, 2) at once with protocol().network().response;
// otherwise transfer_server::apply_token reads the words and answers. A
// refusal logs "Unable to apply a token: %s" with its error ("database"
// 1029 when no entry is bound).
void set_private_parameter(transfer_session& session, Database& database);

}  // namespace profile_manage_handler
