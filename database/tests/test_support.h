/*
 * Helpers shared by the database tests: byte builders from hex or text, conversion between a list
 * of items and its Serializer encoding, a private temporary directory removed with its contents,
 * and small file helpers for reading, writing, permission bits and directory listings. Failures
 * either throw or come back as empty or zero values, as each helper states.
 */
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/serializer.h"

namespace dbtest {

using bytes = std::vector<unsigned char>;

// Bytes from hexadecimal text; spaces between groups are ignored.
inline bytes hex(std::string_view text)
{
    bytes out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        // Letters are mapped by case-folding, so any character that is not a hex digit lands
        // outside 0 to 15 and throws; 'g', for example, gives 16.
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (digit < 0 || digit > 15)
            throw std::invalid_argument("not a hex digit");
        // Digits pair up across spaces, so "a 5" and "a5" both give the single byte 0xa5.
        if (high < 0) {
            high = digit;
        } else {
            // The first digit is the high nibble: 'a' then '5' gives 10 << 4 | 5 = 0xa5.
            out.push_back(static_cast<unsigned char>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return out;
}

inline bytes text_bytes(std::string_view text)
{
    return bytes(text.begin(), text.end());
}

// The items of an encoded list.
inline std::vector<bytes> items_of(const bytes& encoded)
{
    Serializer list;
    list.deserialize(encoded);
    return {list.begin(), list.end()};
}

inline bytes list_of(const std::vector<bytes>& items)
{
    Serializer list;
    for (const auto& item : items)
        list.push_back(item);
    return list.serialize();
}

}  // namespace dbtest

#include <glib.h>
#include <sys/stat.h>

#include <filesystem>

namespace dbtest {

// A private directory for one test, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        // g_dir_make_tmp replaces the XXXXXX with a unique suffix and creates the directory; on
        // failure it returns null, which leaves m_path empty.
        char* dir = g_dir_make_tmp("nrv-database-XXXXXX", nullptr);
        m_path = dir != nullptr ? dir : "";
        g_free(dir);
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The error_code overload is used so the destructor never throws, even if the directory is
        // already gone.
        std::filesystem::remove_all(m_path, ignored);
    }
    // Copying is deleted so two objects never remove the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A missing or unreadable file gives empty bytes, the same result as an empty file.
inline bytes read_file(const std::string& path)
{
    bytes out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            out.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
    }
    return out;
}

inline void write_file(const std::string& path, const bytes& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + path);
    if (!data.empty())
        std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

inline mode_t mode_of(const std::string& path)
{
    struct stat st {};
    // Keeps the permission, setuid, setgid and sticky bits; 0 means stat failed.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names in a directory, "." and ".." left out.
inline std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        out.push_back(entry.path().filename().string());
    // Sorted so that comparisons do not depend on the order in which the directory iterator yields
    // entries.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace dbtest
