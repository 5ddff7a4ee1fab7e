#include "kernel_module.h"

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string_view>

#include "foundation/util.h"
#include "places.h"

namespace {

template <typename T>
bool read_number(std::string_view text, T& value, int base)
{
    if (text.empty()) {
        return false;
    }
    auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && ptr == text.data() + text.size();
}

int32_t state_of(const std::string& word)
{
    if (word == "Live") {
        return KernelModule::live;
    }
    if (word == "Loading") {
        return KernelModule::loading;
    }
    return KernelModule::other;
}

}  // namespace

KernelModule::KernelModule(std::string name) : m_name(std::move(name)) {}

KernelModule& KernelModule::parse(std::error_code& ec)
{
    std::string text;
    std::error_code unread;
    if (!places::read(places::kernel_file::modules, text, unread)) {
        ec = unread.category() == std::generic_category() ? std::error_code(unread.value(), std::system_category())
                                                          : unread;
        return *this;
    }
    std::istringstream in(text);
    return parse(in, ec);
}

// A line of the kernel: name, size, references, users ("-" or "a,b,"), state,
// load address, and the taint flags in parentheses when the module taints.
// Anything else is not the kernel's and is passed over, so a stray line can
// neither stop the probe nor fill the record with half a module.
KernelModule& KernelModule::parse(std::istream& in, std::error_code& ec)
{
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> pieces = util::split(line, ' ');
        if (pieces.size() < 6 || pieces[0] != m_name) {
            continue;
        }
        uint64_t size = 0;
        uint32_t references = 0;
        uint64_t offset = 0;
        std::string_view address = pieces[5];
        if (address.starts_with("0x") || address.starts_with("0X")) {
            address.remove_prefix(2);
        }
        if (!read_number(pieces[1], size, 10) || !read_number(pieces[2], references, 10) ||
            !read_number(address, offset, 16) || pieces[4].empty()) {
            continue;
        }
        m_size = size;
        m_references = references;
        m_dependencies = pieces[3];
        m_state = state_of(pieces[4]);
        m_offset = offset;
        m_taint = pieces.size() > 6 ? pieces[6] : std::string();
        return *this;
    }
    if (in.bad()) {
        ec.assign(EIO, std::system_category());
    }
    return *this;
}
