#pragma once

#include <stdexcept>
#include <string>

namespace cryptolib {

// Every failure of the library is thrown as one of these; both derive from
// std::exception, so a caller that only knows the standard family catches them.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The caller handed over something the library cannot use: a null pointer, a
// wrong size, a malformed container or key material, an unknown algorithm name.
class InvalidArgumentException : public Exception {
public:
    using Exception::Exception;
};

}  // namespace cryptolib
