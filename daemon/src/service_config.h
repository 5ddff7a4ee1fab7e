#pragma once

#include <string>
#include <system_error>

// The directory of "service.bin" and "database.bin", read from the
// configuration file at each use (an administrator may edit the file while
// the daemon runs). Empty with an error when it cannot be read or is not
// set: the reader's own error, or ENODATA for a file that has no value for
// the key, so that the message a log line carries names the fault.
std::string read_service_path(std::error_code& ec);
