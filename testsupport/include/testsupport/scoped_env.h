#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace nrvtest {

// Sets or unsets a variable of the test process, which the programs it
// starts inherit, for the scope; then puts back what was there.
class scoped_env {
public:
    scoped_env(const char* name, std::optional<std::string> value) : m_name(name)
    {
        if (const char* was = std::getenv(name))
            m_saved = was;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~scoped_env()
    {
        if (m_saved)
            ::setenv(m_name, m_saved->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

}  // namespace nrvtest
