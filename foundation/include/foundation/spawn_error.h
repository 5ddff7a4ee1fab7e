#pragma once

#include <glib.h>

// GLib names why a spawn failed in its own numbering; the C library's
// numbers give the message a person expects ("No such file or directory"
// for a missing program, not the text of whatever errno shares GLib's
// number). EIO for no error, another domain or a reason GLib adds later.
int spawn_errno(const GError* error);
