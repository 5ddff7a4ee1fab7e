/*
 * Builds a child's command line and environment, then starts it through GLib, either synchronously
 * with captured output and a saved wait status or asynchronously. Setters return the spawner so
 * calls chain; argv, append_env and pass_env add to their lists while envp replaces the
 * environment. Only the pointers are kept, so the strings must stay alive until the spawn call.
 */
#include "foundation/spawner.h"

#include <unistd.h>

#include <memory>

extern char** environ;

Spawner::Spawner(const std::string& path) : m_path(path) {}

Spawner& Spawner::argv(const std::vector<const char*>& args)
{
    m_argv.insert(m_argv.end(), args.begin(), args.end());
    return *this;
}

Spawner& Spawner::envp(const std::vector<const char*>& env)
{
    m_envp = env;
    return *this;
}

Spawner& Spawner::append_env(const std::vector<const char*>& env)
{
    m_envp.insert(m_envp.end(), env.begin(), env.end());
    return *this;
}

Spawner& Spawner::pass_env()
{
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        m_envp.push_back(*entry);
    }
    return *this;
}

Spawner& Spawner::setflags(int flags)
{
    m_flags = flags;
    return *this;
}

GSpawnChildSetupFunc Spawner::child_setup() const
{
    // Runs in the child between fork and exec: setsid is safe there.
    if (m_new_session)
        return [](gpointer) { ::setsid(); };
    return nullptr;
}

Spawner::lists Spawner::terminated_lists() const
{
    // The path is put in front only now, so a copied or moved spawner
    // never points into another one's path.
    lists l;
    // Two extra slots: the path in front and the terminating null. For path /bin/ls and arguments
    // {"-l"} the list is {"/bin/ls", "-l", nullptr}.
    l.argv.reserve(m_argv.size() + 2);
    l.argv.push_back(const_cast<gchar*>(m_path.c_str()));
    for (const char* arg : m_argv) {
        l.argv.push_back(const_cast<gchar*>(arg));
    }
    if (l.argv.back() != nullptr) {
        l.argv.push_back(nullptr);
    }
    for (const char* entry : m_envp) {
        l.envp.push_back(const_cast<gchar*>(entry));
    }
    // An empty environment still gets its null terminator, so GLib always receives a non-null envp
    // and the child inherits nothing unless envp, append_env or pass_env supplied entries.
    if (l.envp.empty() || l.envp.back() != nullptr) {
        l.envp.push_back(nullptr);
    }
    return l;
}

bool Spawner::run_sync(std::string* out, std::string* err, GError** error)
{
    lists l = terminated_lists();
    gchar* out_text = nullptr;
    gchar* err_text = nullptr;
    gint status = 0;
    const bool ok =
        g_spawn_sync(nullptr, l.argv.data(), l.envp.data(), static_cast<GSpawnFlags>(m_flags), child_setup(), nullptr,
                     out != nullptr ? &out_text : nullptr, err != nullptr ? &err_text : nullptr, &status, error);
    // The guards free GLib's captured text on every return, including a failed spawn.
    std::unique_ptr<gchar, decltype(&g_free)> out_guard(out_text, g_free);
    std::unique_ptr<gchar, decltype(&g_free)> err_guard(err_text, g_free);
    if (!ok) {
        return false;
    }
    // m_status changes only after a successful synchronous run.
    m_status = status;
    if (out != nullptr) {
        *out = out_text != nullptr ? out_text : "";
    }
    if (err != nullptr) {
        *err = err_text != nullptr ? err_text : "";
    }
    return true;
}

bool Spawner::spawn_sync(GError** error)
{
    return run_sync(nullptr, nullptr, error);
}

bool Spawner::spawn_sync(std::string& out, GError** error)
{
    return run_sync(&out, nullptr, error);
}

bool Spawner::spawn_sync(std::string& out, std::string& err, GError** error)
{
    return run_sync(&out, &err, error);
}

Spawner& Spawner::new_session()
{
    m_new_session = true;
    return *this;
}

bool Spawner::spawn_async(GError** error)
{
    lists l = terminated_lists();
    return g_spawn_async(nullptr, l.argv.data(), l.envp.data(), static_cast<GSpawnFlags>(m_flags), child_setup(),
                         nullptr, nullptr, error);
}

std::pair<Spawner::SignalType, int> Spawner::get_exit_status() const
{
    return decode_status(m_status);
}

std::pair<Spawner::SignalType, int> Spawner::decode_status(int s)
{
    if ((s & 0x7F) == 0) {
        return {SignalType::exited, (s >> 8) & 0xFF};
    }
    // True when the low seven bits are 1 to 126: 127 plus one is 128, negative as a signed char.
    // Status 9, or 0x89 with the core bit, decodes as signaled 9.
    if ((static_cast<signed char>((s & 0x7F) + 1) >> 1) > 0) {
        return {SignalType::signaled, s & 0x7F};
    }
    // A stopped child has 0x7F in the low byte and the stop signal above it: 0x137F gives stopped
    // 0x13.
    if ((s & 0xFF) == 0x7F) {
        return {SignalType::stopped, (s >> 8) & 0xFF};
    }
    if (s == 0xFFFF) {
        return {SignalType::continued, 0};
    }
    return {SignalType::other, -1};
}
