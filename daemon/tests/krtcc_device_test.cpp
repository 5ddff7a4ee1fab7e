// The krtcc device handle without the driver: the ADD record it builds,
// checked byte by byte against the control ABI, its refusals, and what it
// does with the driver's answers (a stand-in control device).
#include "krtcc_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns size bytes all equal to value; with size 32 it makes a key of the length set_keys
// accepts, and other sizes make the lengths it refuses.
std::vector<unsigned char> filled(std::size_t size, unsigned char value)
{
    return std::vector<unsigned char>(size, value);
}

TEST(KrtccCategory, ReadsItsTable)
{
    const std::error_category& category = make_krtcc_category();
    EXPECT_STREQ(category.name(), "krtcc device");
    EXPECT_EQ(category.message(0), "Success");
    EXPECT_EQ(std::error_code(krtcc_error::device_name_not_set).message(), "Krtcc device name isn't set");
    EXPECT_EQ(std::error_code(krtcc_error::managed_device_not_set).message(), "Managed device name isn't set");
    // Codes outside the category's table fall back to "Unknown error: " followed by the code in
    // decimal, so 0x4002 reads as 16386.
    EXPECT_EQ(category.message(0x4002), "Unknown error: 16386");
    // A krtcc_error converts to an error_code whose category is this same object, so the two
    // addresses are equal.
    EXPECT_EQ(&std::error_code(krtcc_error::device_name_not_set).category(), &category);
}

// The record as the driver reads it: every field at the offset the ABI
// fixes, little-endian, and zero wherever nothing was written.
TEST(KrtccDevice, FillsTheAddRecordAtTheAbiOffsets)
{
    krtcc_device device;
    device.set_managed_device("/dev/loop3");
    ASSERT_TRUE(device.set_keys(filled(32, 0xD1), filled(32, 0x1E)));

    krtcc_ctl_add_ioctl_param record;
    // Filling with 0xAA first means any byte fill_add_record skips would read 0xAA, so each zero
    // checked below is one it wrote.
    std::memset(&record, 0xAA, sizeof(record));
    device.fill_add_record(record);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // 4169 is 4 + 4096 + 1 + 4 + 32 + 32 with no padding, and the offsets below depend on it: n at
    // 0, name at 4, is_keys at 4100, alg_id at 4101, then the two 32-byte keys at 4105 and 4137.
    ASSERT_EQ(sizeof(record), 4169u);

    // n is written as -1, all four bytes 0xFF; the scripted ioctl further down answers a negative
    // n by writing its chosen index.
    const unsigned char n[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(bytes, n, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 4)), "/dev/loop3");
    // "/dev/loop3" takes 10 bytes from offset 4, so its terminator and the rest of the 4096-byte
    // name field, offsets 14 to 4099, must be zero.
    for (std::size_t i = 4 + 10; i < 4100; ++i) {
        ASSERT_EQ(bytes[i], 0) << "name byte " << i - 4;
    }
    EXPECT_EQ(bytes[4100], 1);
    const unsigned char alg[] = {2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes + 4101, alg, 4), 0);
    // The imit key comes before the data key in the record, even though set_keys takes the data
    // key first: 0x1E fills 4105 to 4136 and 0xD1 fills 4137 to 4168.
    EXPECT_EQ(std::vector<unsigned char>(bytes + 4105, bytes + 4137), filled(32, 0x1E));
    EXPECT_EQ(std::vector<unsigned char>(bytes + 4137, bytes + 4169), filled(32, 0xD1));
}

TEST(KrtccDevice, CopiesOnlyTheFirst64BytesOfThePath)
{
    krtcc_device device;
    const std::string path = "/dev/" + std::string(100, 'p');
    device.set_managed_device(path);

    krtcc_ctl_add_ioctl_param record;
    device.fill_add_record(record);
    // The path is 105 characters, "/dev/" plus 100, but only its first 64 bytes are kept, and byte
    // 64 is zero, so the name reads as a 64-character string.
    EXPECT_EQ(std::string(record.name, 64), path.substr(0, 64));
    EXPECT_EQ(record.name[64], 0);
    // Without keys the record asks for nothing but the device.
    EXPECT_EQ(record.is_keys, 0);
    EXPECT_EQ(record.alg_id, 0);
    EXPECT_EQ(std::vector<unsigned char>(record.data_key, record.data_key + 32), filled(32, 0));
}

TEST(KrtccDevice, RefusesKeysThatAreNot32Bytes)
{
    struct key_case {
        std::size_t data;
        std::size_t imit;
    };
    // Each pair has one key of a wrong length (16, 0 or 33 bytes), and a refused set_keys changes
    // nothing: a fresh handle stays without keys, and a keyed handle keeps its 7s and 8s.
    for (const key_case& c : {key_case{16, 32}, key_case{32, 16}, key_case{0, 32}, key_case{33, 32}}) {
        krtcc_device fresh;
        EXPECT_FALSE(fresh.set_keys(filled(c.data, 1), filled(c.imit, 2))) << c.data << "/" << c.imit;
        EXPECT_TRUE(fresh.get_data_key().empty());
        EXPECT_TRUE(fresh.get_imit_key().empty());

        krtcc_device keyed;
        ASSERT_TRUE(keyed.set_keys(filled(32, 7), filled(32, 8)));
        EXPECT_FALSE(keyed.set_keys(filled(c.data, 1), filled(c.imit, 2)));
        EXPECT_EQ(std::vector<unsigned char>(keyed.get_data_key().begin(), keyed.get_data_key().end()), filled(32, 7));
        EXPECT_EQ(std::vector<unsigned char>(keyed.get_imit_key().begin(), keyed.get_imit_key().end()), filled(32, 8));
    }
}

TEST(KrtccDevice, TakesKeysFromSecretKeysAndLeavesThem)
{
    secret_key data(filled(32, 0x33));
    secret_key imit(filled(32, 0x44));
    krtcc_device device;
    ASSERT_TRUE(device.set_keys(data, imit));
    // The second call goes through the overload taking rvalue secret_keys; the check after it
    // expects the moved-from data to still hold its 32 bytes of 0x33.
    ASSERT_TRUE(device.set_keys(std::move(data), std::move(imit)));
    EXPECT_EQ(data.bytes(), filled(32, 0x33));
    EXPECT_EQ(std::vector<unsigned char>(device.get_imit_key().begin(), device.get_imit_key().end()), filled(32, 0x44));
}

TEST(KrtccDevice, BindsToAKeptNodeName)
{
    struct name_case {
        const char* name;
        bool bound;
        int32_t number;
    };
    // Only "/dev/krtcc" followed by decimal digits binds; a missing, non-digit or signed index, or
    // an empty name, leaves the number at -1 and the name empty.
    const name_case cases[] = {
        {"/dev/krtcc3", true, 3}, {"/dev/krtcc12", true, 12},  {"/dev/krtcc", false, -1}, {"/dev/krtccx", false, -1},
        {"", false, -1},          {"/dev/krtcc-4", false, -1},
    };
    for (const name_case& c : cases) {
        krtcc_device device;
        EXPECT_EQ(device.set_device_name(c.name), c.bound) << c.name;
        EXPECT_EQ(device.get_number(), c.number) << c.name;
        EXPECT_EQ(device.get_device_name(), c.bound ? std::string(c.name) : std::string()) << c.name;
    }

    krtcc_device bound;
    ASSERT_TRUE(bound.set_device_name("/dev/krtcc3"));
    // A handle that is already bound refuses a second name and keeps number 3.
    EXPECT_FALSE(bound.set_device_name("/dev/krtcc5"));
    EXPECT_EQ(bound.get_number(), 3);
}

// A control device that answers as the test scripts it and records what it
// was sent.
struct stand_in {
    // These members are static so that plain function pointers can reach them, and KrtccControl's
    // SetUp resets them before each fixture test.
    static inline int opens = 0;
    static inline int closes = 0;
    static inline std::vector<unsigned long> requests;
    static inline std::vector<unsigned long> values;  // REMOVE's index
    static inline krtcc_ctl_add_ioctl_param seen{};   // ADD's record as sent
    // The index written back into an ADD record whose n is negative, but only when no failure is
    // scripted.
    static inline int32_t chosen = 0;
    // When nonzero, every ioctl still records its request and argument, then sets errno to this
    // value and returns -1.
    static inline int fail_with = 0;

    static int open(const char*, int flags)
    {
        ++opens;
        // The handle must open the control device with O_CLOEXEC; 1000 is the descriptor the ioctl
        // and close checks expect to get back.
        EXPECT_NE(flags & O_CLOEXEC, 0);
        return 1000;
    }
    static int ioctl(int fd, unsigned long request, unsigned long arg)
    {
        EXPECT_EQ(fd, 1000);
        requests.push_back(request);
        if (request == KRTCC_CTL_ADD) {
            auto* record = reinterpret_cast<krtcc_ctl_add_ioctl_param*>(arg);
            // The record is copied before n is replaced, so seen.n keeps the value the handle
            // sent.
            seen = *record;
            if (fail_with == 0 && record->n < 0) {
                record->n = chosen;
            }
        } else {
            // Any other request, such as REMOVE, is taken to carry its value directly in arg, not
            // a pointer to a record.
            values.push_back(arg);
        }
        if (fail_with != 0) {
            errno = fail_with;
            return -1;
        }
        return 0;
    }
    static int close(int fd)
    {
        EXPECT_EQ(fd, 1000);
        ++closes;
        return 0;
    }
};

class KrtccControl : public testing::Test {
protected:
    void SetUp() override
    {
        stand_in::opens = stand_in::closes = 0;
        stand_in::requests.clear();
        stand_in::values.clear();
        stand_in::fail_with = 0;
        stand_in::chosen = 5;
        // set_control_ops returns the ops it replaces; TearDown puts them back, so tests outside
        // this fixture use the real ones.
        m_previous = krtcc_detail::set_control_ops({stand_in::open, stand_in::ioctl, stand_in::close});
    }
    void TearDown() override { krtcc_detail::set_control_ops(m_previous); }

    krtcc_detail::control_ops m_previous{};
};

TEST_F(KrtccControl, RefusesWithoutPathOrKeysBeforeOpeningTheControlDevice)
{
    std::error_code ec;
    krtcc_device device;
    // Every refusal here comes before any open: remove needs a bound name, add needs a managed
    // device and then keys, and missing keys show as EINVAL in the generic category, with opens
    // still 0.
    EXPECT_FALSE(device.remove(ec));
    EXPECT_EQ(ec, krtcc_error::device_name_not_set);

    ec.clear();
    EXPECT_FALSE(device.add(ec));
    EXPECT_EQ(ec, krtcc_error::managed_device_not_set);

    ec.clear();
    device.set_managed_device("/dev/loop0");
    EXPECT_FALSE(device.add(ec));
    EXPECT_EQ(ec, std::error_code(EINVAL, std::generic_category()));
    EXPECT_EQ(device.get_number(), -1);
    EXPECT_EQ(stand_in::opens, 0);
}

TEST_F(KrtccControl, AddTakesTheChosenIndexAndKeepsTheKeys)
{
    krtcc_device device;
    device.set_managed_device("/dev/loop4");
    ASSERT_TRUE(device.set_keys(filled(32, 9), filled(32, 9)));
    std::error_code ec;
    ASSERT_TRUE(device.add(ec)) << ec.message();
    EXPECT_FALSE(ec);
    // The handle takes the index 5 that the scripted ioctl wrote back and builds its name from it,
    // "/dev/krtcc5".
    EXPECT_EQ(device.get_number(), 5);
    EXPECT_EQ(device.get_device_name(), "/dev/krtcc5");
    EXPECT_EQ(stand_in::requests, std::vector<unsigned long>{KRTCC_CTL_ADD});
    EXPECT_EQ(stand_in::seen.n, -1);
    EXPECT_EQ(stand_in::seen.is_keys, 1);
    EXPECT_EQ(stand_in::seen.alg_id, calg_kuznechik);
    EXPECT_EQ(stand_in::opens, 1);
    EXPECT_EQ(stand_in::closes, 1);
    // After a successful add the handle still holds its 32-byte keys.
    EXPECT_EQ(device.get_data_key().size(), 32u);
}

TEST_F(KrtccControl, AFailedAddLeavesTheHandleAsItWas)
{
    stand_in::fail_with = EEXIST;
    krtcc_device device;
    device.set_managed_device("/dev/loop4");
    ASSERT_TRUE(device.set_keys(filled(32, 9), filled(32, 9)));
    std::error_code ec;
    // EEXIST reaches ec in the generic category, the number stays -1, the keys are kept, and the
    // control descriptor is still closed once.
    EXPECT_FALSE(device.add(ec));
    EXPECT_EQ(ec, std::error_code(EEXIST, std::generic_category()));
    EXPECT_EQ(device.get_number(), -1);
    EXPECT_EQ(std::vector<unsigned char>(device.get_data_key().begin(), device.get_data_key().end()), filled(32, 9));
    EXPECT_EQ(stand_in::closes, 1);
}

TEST_F(KrtccControl, RemoveSendsTheIndexByValueAndWipesTheKeys)
{
    krtcc_device device;
    ASSERT_TRUE(device.set_device_name("/dev/krtcc7"));
    device.set_managed_device("/dev/loop2");
    ASSERT_TRUE(device.set_keys(filled(32, 9), filled(32, 9)));

    stand_in::fail_with = ENODEV;
    std::error_code ec;
    // A failed remove leaves the number, the managed device and the keys as they were.
    EXPECT_FALSE(device.remove(ec));
    EXPECT_EQ(ec, std::error_code(ENODEV, std::generic_category()));
    EXPECT_EQ(device.get_number(), 7);
    EXPECT_EQ(device.get_managed_device(), "/dev/loop2");
    EXPECT_EQ(std::vector<unsigned char>(device.get_data_key().begin(), device.get_data_key().end()), filled(32, 9));

    stand_in::fail_with = 0;
    ec.clear();
    ASSERT_TRUE(device.remove(ec));
    EXPECT_FALSE(ec);
    // Both tries, the failed one and the successful one, sent the index 7 by value in arg.
    EXPECT_EQ(stand_in::values, (std::vector<unsigned long>{7, 7}));
    EXPECT_EQ(device.get_number(), -1);
    EXPECT_EQ(device.get_device_name(), "");
    EXPECT_EQ(device.get_managed_device(), "");
    // After a successful remove the keys keep their 32-byte length but read all zero, and both
    // names are cleared.
    EXPECT_EQ(std::vector<unsigned char>(device.get_data_key().begin(), device.get_data_key().end()), filled(32, 0));
    EXPECT_EQ(std::vector<unsigned char>(device.get_imit_key().begin(), device.get_imit_key().end()), filled(32, 0));
    EXPECT_EQ(stand_in::opens, stand_in::closes);
}

TEST(KrtccDevice, AMissingControlDeviceIsAGenericError)
{
    // Without the fixture, add goes through the real control ops; the test only runs where
    // KRTCC_CONTROL_PATH is absent, and the failed open must give ENOENT in the generic category.
    if (::access(KRTCC_CONTROL_PATH, F_OK) == 0) {
        GTEST_SKIP() << "the driver is loaded here";
    }
    krtcc_device device;
    device.set_managed_device("/dev/loop0");
    ASSERT_TRUE(device.set_keys(filled(32, 1), filled(32, 1)));
    std::error_code ec;
    EXPECT_FALSE(device.add(ec));
    EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
    EXPECT_EQ(device.get_number(), -1);
}

}  // namespace
