/*
 * Creates a fresh directory with g_dir_make_tmp and deletes it recursively on destruction; copying
 * is deleted so that exactly one object removes it.
 */
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <filesystem>
#include <string>

// A private directory for one test, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char* dir = g_dir_make_tmp("nrv-foundation-XXXXXX", nullptr);
        // If creation fails, the path is left empty.
        m_path = dir != nullptr ? dir : "";
        g_free(dir);
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};
