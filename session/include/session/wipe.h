#pragma once
#include <string.h>

#include <string>

#include "session/bytes.h"

// Clears secret bytes in a way the optimiser keeps.
inline void wipe(bytes& b)
{
    if (!b.empty())
        explicit_bzero(b.data(), b.size());
    b.clear();
}

inline void wipe(std::wstring& s)
{
    if (!s.empty())
        explicit_bzero(s.data(), s.size() * sizeof(wchar_t));
    s.clear();
}
