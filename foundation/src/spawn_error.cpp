/*
 * Turns a GLib spawn error into the matching errno value, so callers can report spawn failures as
 * system errors.
 */
#include "foundation/spawn_error.h"

#include <cerrno>

int spawn_errno(const GError* error)
{
    // A null error or one from any other domain gives EIO, as do codes not listed below.
    if (error == nullptr || error->domain != G_SPAWN_ERROR)
        return EIO;
    switch (error->code) {
    // Both a failed fork and a lack of memory map to ENOMEM, and a bad working directory shares
    // ENOENT with a missing program.
    case G_SPAWN_ERROR_FORK:
    case G_SPAWN_ERROR_NOMEM:
        return ENOMEM;
    case G_SPAWN_ERROR_CHDIR:
    case G_SPAWN_ERROR_NOENT:
        return ENOENT;
    case G_SPAWN_ERROR_ACCES:
        return EACCES;
    case G_SPAWN_ERROR_PERM:
        return EPERM;
    case G_SPAWN_ERROR_TOO_BIG:
        return E2BIG;
    case G_SPAWN_ERROR_NOEXEC:
        return ENOEXEC;
    case G_SPAWN_ERROR_NAMETOOLONG:
        return ENAMETOOLONG;
    case G_SPAWN_ERROR_NOTDIR:
        return ENOTDIR;
    case G_SPAWN_ERROR_LOOP:
        return ELOOP;
    case G_SPAWN_ERROR_TXTBUSY:
        return ETXTBSY;
    case G_SPAWN_ERROR_IO:
        return EIO;
    case G_SPAWN_ERROR_NFILE:
        return ENFILE;
    case G_SPAWN_ERROR_MFILE:
        return EMFILE;
    case G_SPAWN_ERROR_INVAL:
        return EINVAL;
    case G_SPAWN_ERROR_ISDIR:
        return EISDIR;
    case G_SPAWN_ERROR_LIBBAD:
        return ELIBBAD;
    default:
        return EIO;
    }
}
