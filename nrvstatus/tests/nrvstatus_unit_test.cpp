// What nrvstatus makes of the proxy's answers, without a proxy: its return
// codes, the cells and tables of entries, the status lists and the web
// connector's state. The whole-system runs are in nrvstatus_root_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "foundation/cast.h"
#include "foundation/serializer.h"
#include "nrvstatus.h"
#include "nrvstatus/lists.h"
#include "session/network_error.h"

namespace {

using namespace nrvstatus;
using bytes = std::vector<unsigned char>;
using testing::HasSubstr;

// One gibibyte, 1024 × 1024 × 1024 bytes; the size table expects it to print as "1.00 Gb" and one
// and a half of it as "1.50 Gb".
constexpr std::uint64_t gib = 1073741824;

// Dates in the goldens are UTC.
class UtcEnvironment : public testing::Environment {
public:
    // Runs once before any test, so every date golden is rendered in UTC; tzset makes the C
    // library re-read TZ. Without it, 86400 seconds would not reliably print as "1970-01-02
    // 00:00:00".
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
// Registering at namespace scope makes the call happen during static initialisation, before the
// tests run; gtest takes ownership of the environment, and the pointer is kept only so the call
// has somewhere to go.
const testing::Environment* const utc = testing::AddGlobalTestEnvironment(new UtcEnvironment);

EntryInfo user(const std::string& name, std::time_t created)
{
    return EntryInfo(name, 7, created, entry_type::user);
}

// An entry carrying a disk record with the given path, size and state; the one-argument overload
// above builds an entry with no disk record, which the cell tests expect to print as "Disk not
// created".
EntryInfo user(const std::string& name, std::time_t created, const std::string& path, std::uint64_t size,
               DiskStateInfo status)
{
    return EntryInfo(name, 7, created, entry_type::user, EntryInfo::Extended("uuid", path, size, 0, status));
}

// Each entry is serialized on its own and pushed as one item of a list. An empty vector still
// gives an encoded empty list, which differs from an empty byte vector; the empty-tables test
// depends on that difference.
bytes list_of(const std::vector<EntryInfo>& entries)
{
    Serializer list;
    for (const EntryInfo& entry : entries)
        list.push_back(entry.serialize());
    return list.serialize();
}

// Wraps parts that are already encoded, as they are, into one list; this is how the tests build a
// proxy payload of several lists or fields.
bytes items(const std::vector<bytes>& parts)
{
    Serializer list;
    for (const bytes& part : parts)
        list.push_back(part);
    return list.serialize();
}

// Each line with its line break.
std::string lines(const std::vector<std::string>& each)
{
    std::string out;
    for (const std::string& line : each)
        out += line + "\n";
    return out;
}

// What a call printed on both streams, and its code.
struct printed {
    // The value the call returned. Callers that only check output return success from their lambda
    // to fit this shape.
    retcode code;
    std::string out;
    std::string err;
};

// Both streams are redirected before the call and read back after it, so anything the call prints
// ends up in the result and not on the console.
template <typename F>
printed capture(F&& call)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const retcode code = call();
    // Text written with C stdio can still sit in stdout's buffer when the call returns; flushing
    // pushes it into the capture before it is read.
    std::fflush(stdout);
    printed result{code, testing::internal::GetCapturedStdout(), ""};
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

TEST(Retcodes, TextsCycleAndCodeList)
{
    const std::vector<std::pair<int, std::string>> texts = {
        {0, "Success"},
        {1, "Invalid option"},
        {2, "Session isn't open"},
        {3, "Service error"},
        {4, "The command was not executed for another reason"},
        {5, "Unknown error: 5"},
        {255, "Unknown error: 255"},
    };
    // Codes outside 0 to 4 do not fail; they print as "Unknown error: " followed by the number,
    // for example 5 and 255.
    for (const auto& [code, text] : texts)
        EXPECT_EQ(retcode_to_string(static_cast<retcode>(code)), text) << code;

    // 0 to 4 and back to 0; a number outside the table steps to 4.
    const std::vector<std::pair<int, int>> steps = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {5, 4}, {255, 4}};
    // Prefix ++ on a retcode cycles 0 to 4 and wraps 4 back to 0. Any value outside the table, for
    // example 255, steps to 4, not 256 or 0.
    for (const auto& [from, to] : steps) {
        retcode code = static_cast<retcode>(from);
        EXPECT_EQ(static_cast<int>(++code), to) << from;
    }

    // The list has no newline after its last line; the help golden below appends it directly after
    // the text that comes before it.
    EXPECT_EQ(print_all_codes(), "Return codes: \n"
                                 "0 - Success\n"
                                 "1 - Invalid option\n"
                                 "2 - Session isn't open\n"
                                 "3 - Service error\n"
                                 "4 - The command was not executed for another reason");
}

// The product binary's command line before it reaches for any bus.
struct run_result {
    // Stays -1 when popen fails or the child does not exit normally, so neither case can pass for
    // exit code 0 or 1.
    int status = -1;
    std::string out;
};

run_result run_program(const std::string& args)
{
    // stderr is thrown away by the shell, so out holds only what the binary writes to stdout.
    const std::string command = std::string(NRVSTATUS) + " " + args + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    run_result result;
    if (pipe == nullptr)
        return result;
    char chunk[4096];
    std::size_t got = 0;
    // Reads in 4096-byte chunks until fread returns 0 at end of stream; the output may be longer
    // than one chunk.
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        result.out.append(chunk, got);
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not an exit code; a child killed by a signal is mapped to -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(CommandLine, HelpVersionAndOptionErrors)
{
    const run_result help = run_program("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("- display status for user or administrator"));
    EXPECT_THAT(help.out, HasSubstr("Displays lists of admins and users"));
    EXPECT_THAT(help.out, HasSubstr("--check-web"));
    EXPECT_THAT(help.out, HasSubstr("Show nrvface status (only for admin)"));
    EXPECT_THAT(help.out, HasSubstr("For a user, displays his entry data.\n"
                                    "For an admin, lists of admins and users are displayed.\n" +
                                    print_all_codes()));

    // -v together with another option still prints the build info and exits 0.
    const run_result version = run_program("-v --check-web");
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, testing::StartsWith(std::string(NRVSTATUS) + ": Build info\n"));

    // An unknown long option and an unknown short one both exit with 1 and print their error on
    // stdout, not on stderr.
    for (const char* bad : {"--bogus", "-x"}) {
        const run_result refused = run_program(bad);
        EXPECT_EQ(refused.status, 1) << bad;
        EXPECT_THAT(refused.out, testing::StartsWith("Option error: ")) << bad;
    }
}

TEST(Decoding, SizesAndStatuses)
{
    // Below one Gb, sizes are shown in Mb with two decimals, and the value is rounded: 1048575
    // bytes prints as "1.00 Mb", 1 byte as "0.00 Mb". 1023 Mb is still shown in Mb.
    const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
        {gib, "1.00 Gb"},
        {536870912, "512.00 Mb"},
        {1048575, "1.00 Mb"},
        {1048576, "1.00 Mb"},
        {128ULL << 20, "128.00 Mb"},
        {1023ULL << 20, "1023.00 Mb"},
        {gib + gib / 2, "1.50 Gb"},
        {1, "0.00 Mb"},
    };
    for (const auto& [size, text] : sizes)
        EXPECT_EQ(stringify_size(size), text) << size;

    // Only 0 to 3 have names; every other value, including negative ones, is "Unknown status".
    const std::vector<std::pair<int, std::string>> statuses = {
        {0, "null"}, {1, "Created"}, {2, "Mounted"}, {3, "Unmounted"}, {4, "Unknown status"}, {-1, "Unknown status"},
    };
    for (const auto& [status, text] : statuses)
        EXPECT_EQ(status_to_str(status), text) << status;
}

TEST(Decoding, CellsOfAnEntry)
{
    // Three cases: an entry without a disk record, a full record, and a record whose size is 0. A
    // size of 0 shows "-" for both size and state even when the state is Created, so a zero size
    // counts as no disk.
    const struct {
        const char* name;
        EntryInfo entry;
        std::vector<std::string> cells;  // name, date, path, size, status
    } cases[] = {
        {"no disk", user("bob", 86400), {"bob", "1970-01-02 00:00:00", "Disk not created", "-", "-"}},
        {"a mounted disk",
         user("alice", 0, "/var/nrvvd/alice.img", gib, DiskStateInfo::mounted),
         {"alice", "1970-01-01 00:00:00", "/var/nrvvd/alice.img", "1.00 Gb", "Mounted"}},
        {"size 0 with a status",
         user("carol", 0, "/var/nrvvd/carol.img", 0, DiskStateInfo::created),
         {"carol", "1970-01-01 00:00:00", "/var/nrvvd/carol.img", "-", "-"}},
    };
    for (const auto& c : cases) {
        const entry_cells got = cells_of(c.entry);
        // The cells are compared as one vector in the order name, date, path, size, state, so a
        // failure shows every cell together.
        EXPECT_EQ((std::vector<std::string>{got.name, got.date, got.path, got.size, got.status}), c.cells) << c.name;
    }
}

TEST(Decoding, ListsAndEntries)
{
    const bytes users =
        list_of({user("alice", 0, "/var/nrvvd/alice.img", gib, DiskStateInfo::mounted), user("bob", 0)});
    const bytes admins = list_of({EntryInfo("nadmin", 1, 0, entry_type::admin)});

    // Exactly two items split into users then admins, each still encoded. One item, three items,
    // empty bytes or bytes that are not a list all give two empty vectors, as the loop below
    // checks.
    const auto [first, second] = status_lists::get_lists(items({users, admins}));
    EXPECT_EQ(first, users);
    EXPECT_EQ(second, admins);
    for (const bytes& payload : {items({users}), items({users, admins, admins}), bytes{}, bytes{1, 2, 3}}) {
        const auto [a, b] = status_lists::get_lists(payload);
        EXPECT_TRUE(a.empty() && b.empty()) << payload.size();
    }

    // Nothing of alice's disk is carried over to bob.
    const std::vector<EntryInfo> read = status_lists::read_entries(users);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].disk.path, "/var/nrvvd/alice.img");
    EXPECT_EQ(read[1].name, "bob");
    EXPECT_FALSE(read[1].is_extend());
    EXPECT_EQ(read[1].disk.path, "");
    EXPECT_EQ(read[1].disk.size, 0u);
    // Both an empty byte vector and an encoded empty list read as no entries.
    EXPECT_TRUE(status_lists::read_entries({}).empty());
    EXPECT_TRUE(status_lists::read_entries(list_of({})).empty());
}

// An empty item here is an empty byte vector, not an encoded empty list. An encoded empty list
// prints tables, as shown further down; any of these shapes fails with code 4, leaves stdout empty
// and writes one error line to stderr.
TEST(Decoding, ListsThatAreNotTwoNonEmptyItemsGiveCode4)
{
    const bytes users = list_of({user("bob", 0)});
    const bytes admins = list_of({EntryInfo("nadmin", 1, 0, entry_type::admin)});
    const struct {
        const char* name;
        bytes payload;
    } cases[] = {
        {"one item", items({users})},
        {"users empty", items({bytes{}, admins})},
        {"admins empty", items({users, bytes{}})},
        {"three items", items({users, admins, admins})},
    };
    for (const auto& c : cases) {
        const printed got = capture([&] { return print_lists(c.payload); });
        EXPECT_EQ(got.code, retcode::other) << c.name;
        EXPECT_EQ(got.out, "") << c.name;
        EXPECT_EQ(got.err, "Error: The command was not executed for another reason\n") << c.name;
    }
}

// Every column is as wide as its widest cell, header included, plus one space on each side. The
// admin rule is 36 dashes: 13 for "| Admin name ", 22 for the date column and 1 for the closing
// bar. Users stay in the order received, bob before alice, and admins are printed first.
TEST(Tables, AdministratorsView)
{
    const bytes users =
        list_of({user("bob", 86400), user("alice", 0, "/var/nrvvd/alice.img", gib, DiskStateInfo::mounted)});
    const bytes admins = list_of({EntryInfo("nadmin", 1, 0, entry_type::admin)});
    const printed got = capture([&] { return print_lists(items({users, admins})); });
    EXPECT_EQ(got.code, retcode::success);
    EXPECT_EQ(got.err, "");
    const std::string admin_rule(36, '-');
    const std::string user_rule(84, '-');
    EXPECT_EQ(got.out, lines({
                           admin_rule,
                           "| Admin name |  UCC creation date  |",
                           admin_rule,
                           "| nadmin     | 1970-01-01 00:00:00 |",
                           admin_rule,
                           "",
                           user_rule,
                           "| User name |  UCC creation date  |      Disk path       | Disk size | Disk status |",
                           user_rule,
                           "| bob       | 1970-01-02 00:00:00 | Disk not created     | -         | -           |",
                           "| alice     | 1970-01-01 00:00:00 | /var/nrvvd/alice.img | 1.00 Gb   | Mounted     |",
                           user_rule,
                       }));
}

// With no rows, the date column shrinks to its header: 13 + 20 + 1 gives a 34-dash rule. The admin
// table keeps its closing rule, while an empty user list becomes a single line.
TEST(Tables, NoUsersAndNoAdministrators)
{
    // The administrators' table is framed even without rows; users without
    // an element are one line.
    const printed got = capture([&] { return print_lists(items({list_of({}), list_of({})})); });
    EXPECT_EQ(got.code, retcode::success);
    const std::string rule(34, '-');
    EXPECT_EQ(got.out, lines({rule, "| Admin name | UCC creation date |", rule, rule, "", "User's list is empty"}));
}

TEST(Tables, UsersOwnView)
{
    // The user's own view takes one serialized entry, not a list. It prints a session line, a
    // blank line, then a table with no name column, 72 dashes wide.
    const bytes entry = user("alice", 0, "/var/nrvvd/alice.img", 536870912, DiskStateInfo::unmounted).serialize();
    const printed got = capture([&] { return print_own_entry(entry); });
    EXPECT_EQ(got.code, retcode::success);
    const std::string rule(72, '-');
    EXPECT_EQ(got.out, lines({
                           "User's session is open",
                           "",
                           rule,
                           "|  UCC creation date  |      Disk path       | Disk size | Disk status |",
                           rule,
                           "| 1970-01-01 00:00:00 | /var/nrvvd/alice.img | 512.00 Mb | Unmounted   |",
                           rule,
                       }));
}

TEST(Replies, SessionTypeAndPayloads)
{
    // An empty error_code means the call itself reported no error.
    const std::error_code none;
    const struct {
        const char* name;
        bytes payload;
        unsigned type;
    } types[] = {
        {"administrator", cast::to_vector<unsigned>(0xFF00), 0xFF00},
        {"user", cast::to_vector<unsigned>(0xFF0F), 0xFF0F},
        {"another value", cast::to_vector<unsigned>(0xFF01), 0},
        {"too short", {0x00, 0xFF}, 0},
        {"empty", {}, 0},
    };
    for (const auto& c : types) {
        // The expectation runs inside the capture so the test can also check that recognising the
        // type prints nothing to stderr.
        const printed got = capture([&] {
            EXPECT_EQ(parse_type({reply_status(0), c.payload}, none), c.type) << c.name;
            return retcode::success;
        });
        EXPECT_EQ(got.err, "") << c.name;
    }

    // An error reply: the service error line with the peer's message; the
    // type is none.
    const std::error_code refused = make_error_code(err_code(0x1234, "Access is denied", "nrvctl"));
    printed got = capture([&] {
        EXPECT_EQ(parse_type({reply_status(255), {}}, refused), 0u);
        return retcode::success;
    });
    EXPECT_EQ(got.err, "Service error: Access is denied\n");

    // An error reply makes parse_response return false and print the peer's message.
    got = capture([&] { return parse_response({reply_status(255), {}}, refused) ? retcode::success : retcode::other; });
    EXPECT_EQ(got.code, retcode::other);
    EXPECT_EQ(got.err, "Service error: Access is denied\n");
    // Nothing to show without an error record is no success either.
    got = capture([&] { return parse_response({reply_status(0), {}}, none) ? retcode::success : retcode::other; });
    EXPECT_EQ(got.code, retcode::other);
    EXPECT_EQ(got.err, "Service error: Bad data format\n");
    // Any non-empty payload with status 0 and no error is accepted; a single byte is enough here.
    got = capture([&] { return parse_response({reply_status(0), {1}}, none) ? retcode::success : retcode::other; });
    EXPECT_EQ(got.code, retcode::success);
    EXPECT_EQ(got.err, "");
}

TEST(Connector, RepliesAndTheirReports)
{
    const std::error_code none;
    const std::error_code refused = make_error_code(err_code(0x1234, "Access is denied", "nrvctl"));
    const std::error_code lost = make_error_code(network_error::not_processed);
    // A listening report is three items in this order: state 0, the address as a string, the port
    // as an int.
    const bytes listening =
        items({cast::to_vector<int>(0), cast::to_vector(std::string("127.0.0.1")), cast::to_vector<int>(8443)});
    const std::string bad_reply = "Service error: Bad data format\n";
    const struct {
        const char* name;
        unsigned status;
        bytes payload;
        std::error_code ec;
        retcode code;
        std::string out;
        std::string err;
    } cases[] = {
        {"listening", 0, listening, none, retcode::success, "nrvface listening on 127.0.0.1 port 8443\n", ""},
        {"started", 0, items({cast::to_vector<int>(1)}), none, retcode::success, "nrvface is running\n", ""},
        {"none", 0, items({cast::to_vector<int>(2)}), none, retcode::success, "nrvface is not running\n", ""},
        {"a state the proxy never sends", 0, items({cast::to_vector<int>(7)}), none, retcode::service_error, "",
         "Error: Response status is invalid\n"},
        {"the peer's refusal", 255, {}, refused, retcode::service_error, "", "Service error: Access is denied\n"},
        {"no answer",
         255,
         {},
         lost,
         retcode::other,
         "",
         "The command was not executed for another reason: " + lost.message() + "\n"},
        // What carries no state, or a running connector without the place
        // it listens at, is no report of it.
        {"a bare failure", 255, {}, none, retcode::service_error, "", bad_reply},
        {"a bare failure with a state", 255, items({cast::to_vector<int>(2)}), none, retcode::service_error, "",
         bad_reply},
        {"a yes-or-no status", 1, items({cast::to_vector<int>(2)}), none, retcode::service_error, "", bad_reply},
        {"an empty payload", 0, {}, none, retcode::service_error, "", bad_reply},
        {"an empty list", 0, items({}), none, retcode::service_error, "", bad_reply},
        {"no list at all", 0, {0x01}, none, retcode::service_error, "", bad_reply},
        {"a state of two bytes", 0, items({{0x02, 0x00}}), none, retcode::service_error, "", bad_reply},
        {"listening without address and port", 0, items({cast::to_vector<int>(0)}), none, retcode::service_error, "",
         bad_reply},
        {"listening without a port", 0, items({cast::to_vector<int>(0), cast::to_vector(std::string("127.0.0.1"))}),
         none, retcode::service_error, "", bad_reply},
        {"listening on a port of two bytes", 0,
         items({cast::to_vector<int>(0), cast::to_vector(std::string("127.0.0.1")), {0xFB, 0x20}}), none,
         retcode::service_error, "", bad_reply},
    };
    for (const auto& c : cases) {
        // Each case builds the reply from its status and payload, so status and payload are judged
        // together and not one at a time.
        const printed got = capture([&] { return report_connector_reply({reply_status(c.status), c.payload}, c.ec); });
        EXPECT_EQ(got.code, c.code) << c.name;
        EXPECT_EQ(got.out, c.out) << c.name;
        EXPECT_EQ(got.err, c.err) << c.name;
    }
}

}  // namespace
