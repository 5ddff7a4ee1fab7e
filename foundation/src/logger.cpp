#include "foundation/logger.h"

#include <unistd.h>

#include <cstdarg>
#include <memory>

namespace nrvl {

std::string Logger::m_domain;

namespace {

// The writer the process chose; GLib offers no way to ask for it, and an
// error-level entry has to reach it directly (see emit).
GLogWriterFunc chosen_writer = nullptr;
gpointer chosen_writer_data = nullptr;

// GLib's default writer ends the process after an error-level entry; this
// one writes where the default would, and returns.
GLogWriterOutput returning_default_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer)
{
    if (g_log_writer_is_journald(fileno(stderr)) &&
        g_log_writer_journald(level, fields, n_fields, nullptr) == G_LOG_WRITER_HANDLED) {
        return G_LOG_WRITER_HANDLED;
    }
    return g_log_writer_standard_streams(level, fields, n_fields, nullptr);
}

}  // namespace

void Logger::init(const char* domain)
{
    if (domain != nullptr) {
        m_domain = domain;
    }
}

void Logger::set_journald()
{
    set_writer(g_log_writer_journald, nullptr);
}

bool Logger::set_writer(GLogWriterFunc func, gpointer user_data)
{
    if (chosen_writer != nullptr || func == nullptr) {
        return false;
    }
    chosen_writer = func;
    chosen_writer_data = user_data;
    g_log_set_writer_func(func, user_data, nullptr);
    return true;
}

void Logger::emit(GLogLevelFlags level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::unique_ptr<char, decltype(&g_free)> message(g_strdup_vprintf(format, args), g_free);
    va_end(args);

    const char* domain = m_domain.empty() ? nullptr : m_domain.c_str();
    if (level != G_LOG_LEVEL_ERROR) {
        g_log(domain, level, "%s", message.get());
        return;
    }
    // g_log ends the process after any error-level entry; hand the entry to
    // the writer ourselves, with the journal's error priority.
    GLogField fields[] = {
        {"MESSAGE", message.get(), -1},
        {"PRIORITY", "3", -1},
        {"GLIB_DOMAIN", domain, -1},
    };
    const gsize n_fields = domain != nullptr ? 3 : 2;
    if (chosen_writer != nullptr) {
        chosen_writer(level, fields, n_fields, chosen_writer_data);
    } else {
        returning_default_writer(level, fields, n_fields, nullptr);
    }
}

}  // namespace nrvl
