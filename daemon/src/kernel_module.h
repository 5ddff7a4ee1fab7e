#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <system_error>

// One module's line of "/proc/modules": whether the encrypting driver is
// loaded before a disk is created or mounted. parse() never throws; a line
// not in the kernel's format (too few pieces, numbers that do not read) is
// skipped as if absent.
class KernelModule {
public:
    enum state_value : int32_t { live = 0, loading = 1, other = 2, not_found = 3 };

    explicit KernelModule(std::string name);

    // Reads "/proc/modules" through the descriptor held of it (places.h). A
    // file that cannot be opened sets errno in the system category, a step
    // that could not open it in time the busy answer, and each leaves the
    // record as it was (state 3). The code is left alone otherwise, also
    // when no line matches.
    KernelModule& parse(std::error_code& ec);
    // The same over a stream holding the file's text; a read error of the
    // stream sets EIO (system category).
    KernelModule& parse(std::istream& in, std::error_code& ec);

    // Only a module in state "Live" counts as loaded.
    bool loaded() const { return m_state == live; }

    const std::string& get_name() const { return m_name; }
    const std::string& get_dependencies() const { return m_dependencies; }
    const std::string& get_taint() const { return m_taint; }
    uint64_t get_size() const { return m_size; }
    uint64_t get_offset() const { return m_offset; }
    uint32_t get_references() const { return m_references; }
    int32_t get_state() const { return m_state; }

private:
    std::string m_name;
    std::string m_dependencies;
    std::string m_taint;
    uint64_t m_size = 0;
    uint64_t m_offset = 0;
    uint32_t m_references = 0;
    int32_t m_state = not_found;
};
