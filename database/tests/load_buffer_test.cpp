// What a load reads the database file into and reads entries with: the
// buffer that gives back what has been read, and the reader that keeps an
// entry's first items in place.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "database/user_entry.h"
#include "list_codec.h"
#include "load_buffer.h"
#include "secret_probe.h"
#include "test_support.h"

using namespace dbtest;

namespace {

constexpr std::size_t mib = 1024 * 1024;

bytes pattern(std::size_t size)
{
    bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(i * 7 + i / 4096 + 1);
    return out;
}

// How many pages of [data, data + size) are in memory.
std::size_t resident_pages(const unsigned char* data, std::size_t size)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_core((size + page - 1) / page);
    EXPECT_EQ(::mincore(const_cast<unsigned char*>(data), size, in_core.data()), 0);
    return static_cast<std::size_t>(
        std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; }));
}

}  // namespace

// Sizes about the page, the run of pages given back at once and the first
// guess of a buffer for a file of unknown size.
TEST(LoadBuffer, ReadsFilesOfEverySizeWhole)
{
    TempDir dir;
    const std::string path = dir / "file";
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                             std::size_t{65536}, 2 * mib - 1, 2 * mib, 2 * mib + 1, 5 * mib + 3}) {
        SCOPED_TRACE(size);
        const bytes content = pattern(size);
        write_file(path, content);
        db::load_buffer buffer;
        std::error_code ec;
        ASSERT_TRUE(buffer.read(path, ec)) << ec.message();
        EXPECT_FALSE(ec);
        EXPECT_TRUE(std::ranges::equal(buffer.bytes(), content));
    }

    db::load_buffer missing;
    std::error_code ec;
    EXPECT_FALSE(missing.read(dir / "missing", ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_TRUE(missing.bytes().empty());
}

// A file whose size the system does not tell is read to its end, through
// several larger buffers.
TEST(LoadBuffer, ReadsAStreamToItsEnd)
{
    TempDir dir;
    const std::string path = dir / "fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const bytes content = pattern(300 * 1024 + 5);
    std::thread writer([&] { write_file(path, content); });
    db::load_buffer buffer;
    std::error_code ec;
    const bool read = buffer.read(path, ec);
    writer.join();
    ASSERT_TRUE(read) << ec.message();
    EXPECT_TRUE(std::ranges::equal(buffer.bytes(), content));
}

// Read bytes are wiped at once and their whole runs of pages leave memory;
// the bytes after them are untouched, and what is left is wiped when the
// buffer goes.
TEST(LoadBuffer, WhatIsReadIsWipedAndGivenBack)
{
    TempDir dir;
    const std::string path = dir / "file";
    const std::size_t size = 7 * mib + 11;
    const bytes content = pattern(size);
    write_file(path, content);

    secret_probe probe;
    {
        db::load_buffer buffer;
        std::error_code ec;
        ASSERT_TRUE(buffer.read(path, ec)) << ec.message();
        const auto all = buffer.bytes();
        const std::size_t first_cut = 100;
        const std::size_t second_cut = 4 * mib + 300;
        struct Case {
            std::size_t cut;
            std::size_t read;        // what has been read once the cut is made
            std::size_t given_back;  // the whole runs before it
        };
        // A cut behind what is read already changes nothing.
        const Case cases[] = {
            {first_cut, first_cut, 0}, {second_cut, second_cut, 4 * mib}, {first_cut, second_cut, 4 * mib}};
        std::size_t checked = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.cut);
            buffer.consumed(all.data() + c.cut);
            // Looked at before the bytes are: reading a page given back maps
            // it again.
            EXPECT_EQ(resident_pages(all.data() + checked, c.given_back - checked), 0u);
            checked = c.given_back;
            EXPECT_TRUE(
                std::all_of(all.begin(), all.begin() + static_cast<long>(c.read), [](auto b) { return b == 0; }));
            EXPECT_TRUE(std::equal(all.begin() + static_cast<long>(c.read), all.end(),
                                   content.begin() + static_cast<long>(c.read)));
        }
        // Nor does a pointer outside the buffer.
        buffer.consumed(content.data() + size);
        EXPECT_TRUE(std::equal(all.begin() + static_cast<long>(second_cut), all.end(),
                               content.begin() + static_cast<long>(second_cut)));
    }
    EXPECT_EQ(probe.blocks(), 1u);
    EXPECT_GE(probe.largest(), size);
    EXPECT_EQ(probe.dirty(), 0u);
}

// The in-place reader gives the views the allocating one gives, over every
// cut and damage of an encoded entry: the same first items, empty ones past
// the last, and nothing at all from a list with a lying length.
TEST(ListCodec, FirstItemsAreTheItemsOfTheList)
{
    db::UserEntry user(7);
    user.set_name("alice");
    user.set_parameter({1, 2, 3});
    user.disk().set_path("/var/nrvvd/alice.img");
    const bytes encoded = user.serialize();

    auto check = [](const bytes& list) {
        const auto all = db::codec::items(list);
        const db::codec::first_items<10> ten(list);
        const db::codec::first_items<3> three(list);
        EXPECT_EQ(ten.empty(), all.empty());
        EXPECT_EQ(three.empty(), all.empty());
        for (std::size_t i = 0; i < 10; ++i) {
            const auto expected = db::codec::item(all, i);
            EXPECT_EQ(ten.all()[i].size(), expected.size()) << i;
            if (!expected.empty()) {
                EXPECT_EQ(ten.all()[i].data(), expected.data()) << i;
            }
            if (i < 3) {
                EXPECT_TRUE(std::ranges::equal(three.all()[i], expected)) << i;
            }
        }
    };
    for (std::size_t n = 0; n <= encoded.size(); ++n) {
        SCOPED_TRACE(n);
        check(bytes(encoded.begin(), encoded.begin() + static_cast<long>(n)));
    }
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        for (unsigned char value : {0x00, 0x01, 0xff}) {
            SCOPED_TRACE(i);
            bytes damaged = encoded;
            damaged[i] = value;
            check(damaged);
        }
    }
}
