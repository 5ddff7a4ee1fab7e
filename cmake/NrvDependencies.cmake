# System libraries, found once for every subsystem.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
pkg_check_modules(DBUSGLIB REQUIRED IMPORTED_TARGET dbus-glib-1)
pkg_check_modules(JSONGLIB REQUIRED IMPORTED_TARGET json-glib-1.0)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# The tray's widgets and status icon.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
