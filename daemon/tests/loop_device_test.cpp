// The loop-device handle without a device: its category, the retry rule
// against a scripted ioctl, the node names restore() takes, the kernel's
// encoding of the backing inode, and moves.
#include "loop_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

TEST(LoopCategory, ReadsItsTable)
{
    const std::error_category& category = sys::make_loop_category();
    EXPECT_STREQ(category.name(), "loop device");
    // Codes 0x8000 to 0x8005 have their own texts, while 5 and the next code, 0x8006, fall back to
    // "Unknown error: " with the decimal value, 32774 for 0x8006.
    const std::pair<int, const char*> rows[] = {
        {0, "Success"},
        {0x8000, "Backing file not set"},
        {0x8001, "Device number not set"},
        {0x8002, "Device number not valid"},
        {0x8003, "Device name not valid"},
        {0x8004, "Device is busy"},
        {0x8005, "Device is free"},
        {5, "Unknown error: 5"},
        {0x8006, "Unknown error: 32774"},
    };
    for (const auto& [value, message] : rows) {
        EXPECT_EQ(category.message(value), message) << value;
    }
    // A LoopError converts to an error_code in this same category.
    EXPECT_EQ(std::error_code(sys::LoopError::device_free).category(), category);
}

// An ioctl that answers from a script, one entry per try (0 or an errno),
// and counts the tries and the pauses between them.
struct scripted {
    // Entry i answers try i, and any try past the end of the script succeeds.
    static inline std::vector<int> answers;
    static inline std::size_t tries = 0;
    static inline int pauses = 0;
    static inline std::vector<unsigned long> requests;

    static int ioctl(int, unsigned long request, unsigned long)
    {
        requests.push_back(request);
        const int answer = tries < answers.size() ? answers[tries] : 0;
        ++tries;
        if (answer != 0) {
            errno = answer;
            return -1;
        }
        return 0;
    }
    // Counts the waits the handle asks for between tries instead of waiting.
    static void pause() { ++pauses; }
    static void reset(std::vector<int> script)
    {
        answers = std::move(script);
        requests.clear();
        tries = 0;
        pauses = 0;
    }
};

class LoopRetry : public testing::Test {
protected:
    // set_ops returns the ops it replaces, and TearDown restores them.
    void SetUp() override { m_previous = sys::loop_detail::set_ops({scripted::ioctl, scripted::pause}); }
    void TearDown() override { sys::loop_detail::set_ops(m_previous); }

    sys::loop_detail::ops m_previous{};
};

TEST_F(LoopRetry, RetriesOnlyEagainAndAtMostNineTimes)
{
    struct retry_case {
        const char* name;
        std::vector<int> answers;
        bool ok;
        std::size_t tries;
        int error;
    };
    const std::vector<int> eight(8, EAGAIN);
    std::vector<int> eight_then_ok = eight;
    eight_then_ok.push_back(0);
    // Worked cases: eight EAGAINs and then 0 succeed on try 9 after 8 pauses; twelve EAGAINs stop
    // at try 9 with EAGAIN; any other errno stops at once, so EAGAIN then EBUSY ends at try 2 with
    // EBUSY.
    const retry_case cases[] = {
        {"at once", {0}, true, 1, 0},
        {"EAGAIN eight times, then success", eight_then_ok, true, 9, 0},
        {"EAGAIN every time", std::vector<int>(12, EAGAIN), false, 9, EAGAIN},
        {"EINVAL", {EINVAL, 0}, false, 1, EINVAL},
        {"EAGAIN, then EBUSY", {EAGAIN, EBUSY, 0}, false, 2, EBUSY},
    };
    for (const retry_case& c : cases) {
        scripted::reset(c.answers);
        // drop() needs only an open descriptor: any will do for a script.
        sys::LoopDevice device(3, ::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(device.used());
        std::error_code ec;
        EXPECT_EQ(device.drop(ec), c.ok) << c.name;
        EXPECT_EQ(scripted::tries, c.tries) << c.name;
        // A pause comes between two tries and never after the last one, so pauses is always tries
        // minus one.
        EXPECT_EQ(scripted::pauses, static_cast<int>(c.tries) - 1) << c.name;
        // Failures are reported in the system category here, not the generic one.
        EXPECT_EQ(ec, c.ok ? std::error_code() : std::error_code(c.error, std::system_category())) << c.name;
        // Every try, retried or not, sends LOOP_CLR_FD.
        EXPECT_EQ(scripted::requests, std::vector<unsigned long>(c.tries, LOOP_CLR_FD)) << c.name;
    }
}

TEST(LoopDevice, RefusesWhatTheHandleCannotDo)
{
    std::error_code ec;
    sys::LoopDevice empty;
    EXPECT_FALSE(empty.drop(ec));
    // A handle without a descriptor refuses drop and update_status with device_free.
    EXPECT_EQ(ec, sys::LoopError::device_free);

    ec.clear();
    EXPECT_FALSE(empty.update_status(ec));
    EXPECT_EQ(ec, sys::LoopError::device_free);

    ec.clear();
    EXPECT_FALSE(empty.setup(ec));
    // setup checks the backing file first and then the number: an empty handle fails with
    // backing_file_not_set until a file is given, and then with device_number_not_set.
    EXPECT_EQ(ec, sys::LoopError::backing_file_not_set);

    ec.clear();
    ASSERT_TRUE(empty.set_backing_file("/tmp/image", ec));
    EXPECT_FALSE(empty.setup(ec));
    EXPECT_EQ(ec, sys::LoopError::device_number_not_set);

    ec.clear();
    sys::LoopDevice numbered(4, -1);
    ASSERT_TRUE(numbered.set_backing_file("/tmp/image", ec));
    // A number with no descriptor (-1 here) is refused by setup, and by remove further down, as
    // device_number_not_valid.
    EXPECT_FALSE(numbered.setup(ec));
    EXPECT_EQ(ec, sys::LoopError::device_number_not_valid);

    ec.clear();
    // add with -1 returns an unused handle and sets device_number_not_set.
    EXPECT_FALSE(sys::LoopDevice::add(-1, ec).used());
    EXPECT_EQ(ec, sys::LoopError::device_number_not_set);
    ec.clear();
    EXPECT_FALSE(sys::LoopDevice::remove(numbered, ec));
    EXPECT_EQ(ec, sys::LoopError::device_number_not_valid);

    ec.clear();
    sys::LoopDevice open(4, ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // A handle that already holds a descriptor refuses a new backing file and get_free with
    // device_busy.
    EXPECT_FALSE(open.set_backing_file("/tmp/image", ec));
    EXPECT_EQ(ec, sys::LoopError::device_busy);
    ec.clear();
    EXPECT_FALSE(sys::LoopDevice::get_free(open, ec));
    EXPECT_EQ(ec, sys::LoopError::device_busy);
}

TEST(LoopDevice, RestoreTakesOnlyLoopNodeNames)
{
    struct restore_case {
        const char* node;
        bool name_valid;
        long number;
    };
    // The valid names are of numbers beyond a minor's 20 bits, which no
    // loop device can have: restoring one opens its node, and a test opens
    // no device of this machine.
    const restore_case cases[] = {
        {"/dev/loop1048576", true, 1048576}, {"/dev/loop2000123", true, 2000123}, {"/dev/loop", false, -1},
        {"/dev/loopx", false, -1},           {"/dev/loop-1", false, -1},          {"/dev/loop-control", false, -1},
        {"/tmp/loop7", false, -1},           {"/dev/loop7/../x", false, -1},
    };
    for (const restore_case& c : cases) {
        sys::LoopDevice device;
        std::error_code ec;
        // restore's result is not checked, since opening these nodes fails; only the name check
        // must have passed.
        device.restore(c.node, ec);
        if (c.name_valid) {
            // Though the node is not there, the handle is now for that
            // number and that name.
            EXPECT_NE(ec, sys::LoopError::device_name_not_valid) << c.node;
            EXPECT_EQ(device.get_number(), c.number) << c.node;
            EXPECT_EQ(device.get_device_name(), c.node) << c.node;
        } else {
            EXPECT_EQ(ec, sys::LoopError::device_name_not_valid) << c.node;
            EXPECT_EQ(device.get_number(), -1) << c.node;
            EXPECT_FALSE(device.used()) << c.node;
        }
    }

    sys::LoopDevice used(2, ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::error_code ec;
    // A handle that holds a descriptor refuses restore with device_busy and keeps its number 2.
    EXPECT_FALSE(used.restore("/dev/loop7", ec));
    EXPECT_EQ(ec, sys::LoopError::device_busy);
    EXPECT_EQ(used.get_number(), 2);
}

// The kernel writes lo_device as its huge dev_t: the low byte of minor,
// 12 bits of major, then the rest of minor.
TEST(LoopDevice, ComparesTheBackingInodeInTheKernelsEncoding)
{
    struct inode_case {
        unsigned major_number;
        unsigned minor_number;
        uint64_t encoded;
    };
    // Worked case: 259:300 has minor 0x12C, so its low byte 0x2C stays in bits 0 to 7, major 259
    // goes in bits 8 to 19, and the remaining 0x100 is shifted left by 12.
    const inode_case cases[] = {
        {8, 1, 0x801},
        {0, 45, 0x2d},
        {259, 300, 0x2c | (259u << 8) | (0x100u << 12)},
        {254, 0x12345, 0x45 | (254u << 8) | (0x12300ull << 12)},
    };
    for (const inode_case& c : cases) {
        loop_info64 status{};
        status.lo_device = c.encoded;
        status.lo_inode = 4242;
        const dev_t device = makedev(c.major_number, c.minor_number);
        // An encoding matches only when both the inode and the device are the same; one more on
        // the inode, the major or the minor fails.
        EXPECT_TRUE(sys::status_names_inode(status, device, 4242)) << c.major_number << ":" << c.minor_number;
        EXPECT_FALSE(sys::status_names_inode(status, device, 4243));
        EXPECT_FALSE(sys::status_names_inode(status, makedev(c.major_number + 1, c.minor_number), 4242));
        EXPECT_FALSE(sys::status_names_inode(status, makedev(c.major_number, c.minor_number + 1), 4242));
    }
}

TEST(LoopDevice, AMoveTakesEverythingAndLeavesANewHandle)
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    sys::LoopDevice source(6, fd);
    source.set_read_only(true);
    std::error_code ec;
    // Moving out leaves the source like a new handle: number -1, no descriptor, not read-only.
    sys::LoopDevice target(std::move(source));
    EXPECT_EQ(target.get_number(), 6);
    EXPECT_TRUE(target.used());
    EXPECT_TRUE(target.is_read_only());
    EXPECT_EQ(source.get_number(), -1);
    EXPECT_FALSE(source.used());
    EXPECT_FALSE(source.is_read_only());

    sys::LoopDevice assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.get_number(), 6);
    EXPECT_FALSE(target.used());
    sys::LoopDevice& self = assigned;
    // A self move-assignment through a reference keeps the number and the descriptor.
    assigned = std::move(self);
    EXPECT_EQ(assigned.get_number(), 6);
    EXPECT_TRUE(assigned.used());
    EXPECT_TRUE(assigned.get_backing_file().empty());
}

}  // namespace
