#include "load_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "foundation/secret.h"

namespace db {

namespace {

// Pages go back in runs of this many bytes, aligned as the buffer is: one
// system call per run rather than one per entry, and whole huge pages.
constexpr std::size_t run = 2 * 1024 * 1024;

std::size_t page_size() noexcept
{
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t round_up(std::size_t n, std::size_t unit) noexcept
{
    return (n + unit - 1) / unit * unit;
}

// Anonymous memory of at least n bytes, starting on a run's boundary when it
// is that large. A file of tens of megabytes touches thousands of small
// pages, and a fault for each one was a good part of a load; aligned, the
// kernel may back the buffer with huge pages instead.
void* map_pages(std::size_t n) noexcept
{
    if (n < run)
        return ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* const area = ::mmap(nullptr, n + run, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return area;
    const auto start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = round_up(start, run);
    if (aligned > start)
        ::munmap(area, aligned - start);
    if (start + run > aligned)
        ::munmap(reinterpret_cast<void*>(aligned + n), start + run - aligned);
    void* const data = reinterpret_cast<void*>(aligned);
    // Advice only: a kernel without huge pages or the populate call still
    // gives a working buffer, filled by faults as the file is read.
    ::madvise(data, n, MADV_HUGEPAGE);
    ::madvise(data, n, MADV_POPULATE_WRITE);
    return data;
}

std::error_code last_error()
{
    return {errno, std::generic_category()};
}

class file_descriptor {
public:
    explicit file_descriptor(int fd) noexcept : m_fd(fd) {}
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    ~file_descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

}  // namespace

load_buffer::~load_buffer()
{
    if (m_data == nullptr)
        return;
    foundation::wipe(m_data + m_wiped, m_size - m_wiped);
    // Secret storage of its own: it reports what it gives back like the
    // rest, so that what watches secret storage sees the file's plain text
    // leave wiped.
    if (foundation::secret_release_hook_t hook = foundation::secret_release_hook.load(std::memory_order_relaxed))
        hook(m_data, m_capacity);
    ::munmap(m_data, m_capacity);
}

bool load_buffer::read(const std::string& path, std::error_code& ec)
{
    const file_descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        ec = last_error();
        return false;
    }
    // One byte more than the file, so that the read that finds its end
    // needs no larger buffer.
    std::size_t want = 65536;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        want = static_cast<std::size_t>(st.st_size) + 1;
    if (!grow(round_up(want, page_size()), ec))
        return false;
    while (true) {
        if (m_size == m_capacity && !grow(2 * m_capacity, ec))
            return false;
        const ssize_t n = ::read(fd.get(), m_data + m_size, m_capacity - m_size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec = last_error();
            return false;
        }
        if (n == 0)
            return true;
        m_size += static_cast<std::size_t>(n);
    }
}

bool load_buffer::grow(std::size_t capacity, std::error_code& ec)
{
    void* data = nullptr;
    if (m_data == nullptr) {
        data = map_pages(capacity);
        // The plain text has no business in a core dump; a kernel that
        // refuses the advice still gets a working buffer.
        if (data != MAP_FAILED)
            ::madvise(data, capacity, MADV_DONTDUMP);
    } else {
        // The pages move; no copy of what they hold is left behind.
        data = ::mremap(m_data, m_capacity, capacity, MREMAP_MAYMOVE);
    }
    if (data == MAP_FAILED) {
        ec = last_error();
        return false;
    }
    m_data = static_cast<unsigned char*>(data);
    m_capacity = capacity;
    return true;
}

void load_buffer::consumed(const unsigned char* end) noexcept
{
    const auto at = reinterpret_cast<std::uintptr_t>(end);
    const auto base = reinterpret_cast<std::uintptr_t>(m_data);
    if (m_data == nullptr || at < base || at - base > m_size || at - base <= m_wiped)
        return;
    const std::size_t done = at - base;
    foundation::wipe(m_data + m_wiped, done - m_wiped);
    m_wiped = done;
    const std::size_t runs = done / run * run;
    if (runs > m_given_back)
        give_back(runs);
}

void load_buffer::give_back(std::size_t end) noexcept
{
    // The bytes are wiped already: a refusal keeps the pages, nothing else.
    if (::madvise(m_data + m_given_back, end - m_given_back, MADV_DONTNEED) == 0)
        m_given_back = end;
}

}  // namespace db
