#pragma once

#include <glib.h>

#include <span>

// The value of a secret option (a password given with -p or --pass) must not
// stay readable in /proc/<pid>/cmdline or ps. The option parser reorders the
// argv array, so the program keeps a copy of the original pointers before
// parsing and hands it here afterwards; the value's characters are zeroed in
// place in every form: "-pX", "-p X", "--pass=X", "--pass X", and after
// grouped flags ("-fpX"). The entries say which options take a value, so
// that a value word of another option ("-u -p") is not taken for the option
// and "--" ends the scan.
void scrub_secret_option(std::span<char* const> original_argv, const GOptionEntry* entries, const char* long_name);
