#pragma once

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

// Runs another program through GLib's process spawning. The argument and
// environment lists point at the caller's strings, which must stay alive
// until the spawn call returns; the program path is kept by the spawner.
class Spawner {
public:
    enum class SignalType : int { exited = 0, signaled = 1, stopped = 2, continued = 3, other = 4 };

    explicit Spawner(const std::string& path);

    // Appends arguments after those already held.
    Spawner& argv(const std::vector<const char*>& args);
    // Replaces the environment list.
    Spawner& envp(const std::vector<const char*>& env);
    Spawner& append_env(const std::vector<const char*>& env);
    // Appends every entry of the process's own environment.
    Spawner& pass_env();
    Spawner& setflags(int flags);
    // The child starts a session of its own (setsid): a server that must
    // outlive its starter is then not hung up with the starter's terminal.
    Spawner& new_session();

    // The synchronous forms wait for the child and keep its wait status;
    // true when the child could be run, whatever its exit status. Without
    // an environment call the child starts with an empty environment.
    bool spawn_sync(GError** error);
    bool spawn_sync(std::string& out, GError** error);
    bool spawn_sync(std::string& out, std::string& err, GError** error);
    // Starts the child and returns at once; its process id is not kept.
    bool spawn_async(GError** error);

    // How the last synchronous child ended, and its code or signal.
    std::pair<SignalType, int> get_exit_status() const;
    // The same decoding for any wait status.
    static std::pair<SignalType, int> decode_status(int status);

private:
    struct lists {
        std::vector<gchar*> argv;
        std::vector<gchar*> envp;
    };
    bool run_sync(std::string* out, std::string* err, GError** error);
    // The two lists as GLib takes them, each ended by a null entry.
    lists terminated_lists() const;
    // What the child runs before exec: setsid for new_session(), else none.
    GSpawnChildSetupFunc child_setup() const;

    std::string m_path;
    std::vector<const char*> m_argv;  // after the path
    std::vector<const char*> m_envp;
    int m_flags = 0;
    bool m_new_session = false;
    int m_status = 0;
};
