#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "foundation/logger.h"

namespace nrvtest {

// Warnings logged in this process, in order, once record_warnings() holds.
inline std::vector<std::string>& logged_warnings()
{
    static std::vector<std::string> logged;
    return logged;
}

inline GLogWriterOutput record_warning(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer)
{
    for (gsize i = 0; (level & G_LOG_LEVEL_WARNING) != 0 && i < n; ++i)
        if (std::string(fields[i].key) == "MESSAGE")
            logged_warnings().emplace_back(static_cast<const char*>(fields[i].value));
    return G_LOG_WRITER_HANDLED;
}

// Sends the process's log to logged_warnings(); GLib takes one writer per
// process, so the first call sets it and every call answers whether it did.
inline bool record_warnings()
{
    static const bool recording = nrvl::Logger::set_writer(record_warning, nullptr);
    return recording;
}

}  // namespace nrvtest
