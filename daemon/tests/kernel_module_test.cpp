// The probe of the encrypting driver over the text of "/proc/modules".
#include "kernel_module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Tests KernelModule's parsing of "/proc/modules" text for the module "krtcc": its state, size,
// reference count, dependency list, load offset and taint. A table of cases drives one test that
// parses each text from an in-memory stream and checks every getter. A second test checks that a
// failing stream gives EIO. A third parses the machine's real file and expects ENOENT only when
// that file cannot be opened.
struct module_case {
    const char* name;
    const char* text;
    int32_t state;
    uint64_t size;
    uint32_t references;
    const char* dependencies;
    uint64_t offset;
    const char* taint;
};

// State 0 is the one loaded() counts as loaded, 1 is Loading, 2 is Unloading and 3 is no usable
// line. A rejected line leaves zero sizes and empty strings, and a name must match the whole first
// field. Fields are split on single blanks, so a double blank rejects the line. The first line
// that parses is taken even if it is not Live.
const module_case cases[] = {
    {"seven pieces with taint", "krtcc 45056 2 krt_kuznechik, Live 0xffffffffc0a2c000 (OE)\n", 0, 45056, 2,
     "krt_kuznechik,", 0xffffffffc0a2c000, "(OE)"},
    {"the six-piece line of an untainted module", "ext4 1 0 - Live 0x0\nkrtcc 4096 0 - Live 0x0000000000000000\n", 0,
     4096, 0, "-", 0, ""},
    {"an address without 0x", "krtcc 10 1 - Live ffffffffc0000000\n", 0, 10, 1, "-", 0xffffffffc0000000, ""},
    {"still loading", "krtcc 4096 0 - Loading 0x0\n", 1, 4096, 0, "-", 0, ""},
    {"being removed", "krtcc 4096 0 - Unloading 0x0\n", 2, 4096, 0, "-", 0, ""},
    {"no line", "ext4 1 0 - Live 0x0\n", 3, 0, 0, "", 0, ""},
    {"empty file", "", 3, 0, 0, "", 0, ""},
    {"a name that only begins with krtcc", "krtccx 4096 0 - Live 0x0\n", 3, 0, 0, "", 0, ""},
    {"a short line", "krtcc 4096 0 - Live\n", 3, 0, 0, "", 0, ""},
    {"garbage numbers", "krtcc big 0 - Live 0x0\nkrtcc 1 x - Live 0x0\nkrtcc 1 0 - Live 0xzz\n", 3, 0, 0, "", 0, ""},
    {"double blanks", "krtcc  4096 0 - Live 0x0\n", 3, 0, 0, "", 0, ""},
    {"garbage, then the real line", "krtcc\n\nkrtcc -1 0 - Live 0x0\nkrtcc 8192 1 - Live 0x10\n", 0, 8192, 1, "-", 0x10,
     ""},
    {"the first matching line wins", "krtcc 1 0 - Loading 0x0\nkrtcc 2 0 - Live 0x0\n", 1, 1, 0, "-", 0, ""},
};

TEST(KernelModule, ReadsTheKernelsLines)
{
    // A fresh KernelModule per case keeps one case's results from leaking into the next.
    for (const module_case& c : cases) {
        std::istringstream in(c.text);
        std::error_code ec;
        KernelModule module("krtcc");
        module.parse(in, ec);
        // A missing or unparsable line is not an error; it only leaves state 3.
        EXPECT_FALSE(ec) << c.name;
        EXPECT_EQ(module.get_state(), c.state) << c.name;
        EXPECT_EQ(module.loaded(), c.state == 0) << c.name;
        EXPECT_EQ(module.get_size(), c.size) << c.name;
        EXPECT_EQ(module.get_references(), c.references) << c.name;
        EXPECT_EQ(module.get_dependencies(), c.dependencies) << c.name;
        EXPECT_EQ(module.get_offset(), c.offset) << c.name;
        EXPECT_EQ(module.get_taint(), c.taint) << c.name;
        EXPECT_EQ(module.get_name(), "krtcc");
    }
}

TEST(KernelModule, AStreamThatFailsIsAnError)
{
    std::istringstream in("krtcc 4096 0 - Live 0x0\n");
    // Setting badbit makes the read fail even though the text itself is valid.
    in.setstate(std::ios::badbit);
    std::error_code ec;
    KernelModule module("krtcc");
    module.parse(in, ec);
    EXPECT_EQ(ec, std::error_code(EIO, std::system_category()));
    EXPECT_FALSE(module.loaded());
}

// Machines without module loading have no "/proc/modules": the probe then
// reports why, which the daemon answers instead of "module not loaded".
TEST(KernelModule, TheFileFormReportsAMissingFile)
{
    std::ifstream probe("/proc/modules");
    std::error_code ec;
    KernelModule module("krtcc");
    module.parse(ec);
    // The test opens the file itself to learn which outcome this machine should give.
    if (probe.is_open()) {
        EXPECT_FALSE(ec) << ec.message();
    } else {
        EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
    }
    // This must hold whether or not the file exists.
    EXPECT_EQ(module.get_state() == KernelModule::live, module.loaded());
}

}  // namespace
