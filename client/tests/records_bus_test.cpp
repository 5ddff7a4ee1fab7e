// The records a tool sends and reads cross a secure session byte for byte:
// the request goes out encrypted, the test server echoes its payload in an
// encrypted reply envelope, and the tool decodes the record from the reply.
// This program links the records and the client half as the tools do,
// without the database file or its cipher manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "client/dbus_client.h"
#include "client/remote_call.h"
#include "database/entry_info.h"
#include "database/requests.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "support/handshake.h"
#include "support/private_bus.h"
#include "support/test_server.h"

using namespace nrvtest;
namespace sys = dbus_iface::system;

namespace {

const char* const disk_uuid = "01234567-89ab-cdef-0123-456789abcdef";

// What the server echoes back, without its "echo:" mark, read the way a
// tool reads a reply.
bytes round_trip(DbusClient& client, const bytes& record, std::error_code& ec)
{
    bytes echoed = remote::call(client.protocol(), sys::status::get_info(), record, ec).payload;
    const std::string mark = "echo:";
    if (echoed.size() < mark.size() || !std::equal(mark.begin(), mark.end(), echoed.begin())) {
        ADD_FAILURE() << "no echo";
        return {};
    }
    return bytes(echoed.begin() + static_cast<std::ptrdiff_t>(mark.size()), echoed.end());
}

}  // namespace

// Each encoding ends in zero bytes, and none is a whole number of cipher
// blocks: a transport that took the zero padding off by trimming, or kept
// it, would hand the tool a different record.
TEST(RecordsOverASecureSession, ArriveByteForByteAndDecode)
{
    system_bus();
    test_server server;
    DbusClient client(misc::get_server_bus_name());
    std::error_code ec;
    ASSERT_TRUE(client.connect(DBUS_BUS_SYSTEM, ec)) << ec.message();
    address_server(client);
    const auto& cred = credentials::get();
    ASSERT_TRUE(secure_handshake(client, cred, cred.user_password, ec)) << ec.message();

    DiskControl mount(disk_uuid);
    mount.data = bytes(32, 0x5c);
    mount.data.back() = 0;
    ConnectorInfo connector("127.0.0.1", 8080);
    struct row {
        const char* what;
        bytes encoded;
        std::function<void(const bytes&)> check;
    };
    const row rows[] = {
        {"DiskControl, no key", DiskControl(disk_uuid).serialize(),
         [](const bytes& b) {
             DiskControl r;
             r.deserialize(b);
             EXPECT_EQ(r.uuid, disk_uuid);
             EXPECT_TRUE(r.data.empty());
         }},
        {"DiskControl, a key ending in 0", mount.serialize(),
         [&mount](const bytes& b) {
             DiskControl r;
             r.deserialize(b);
             EXPECT_EQ(r.uuid, disk_uuid);
             EXPECT_EQ(r.data, mount.data);
         }},
        {"Container::Disk", Container::Disk("alice", "/var/nrvvd/alice.img", "ext4", 4096).serialize(),
         [](const bytes& b) {
             Container::Disk r;
             r.deserialize(b);
             EXPECT_EQ(r.user, "alice");
             EXPECT_EQ(r.path, "/var/nrvvd/alice.img");
             EXPECT_EQ(r.fs, "ext4");
             EXPECT_EQ(r.size, 4096u);
         }},
        {"Container::Profile, no path", Container::Profile("alice", "").serialize(),
         [](const bytes& b) {
             Container::Profile r("someone", "/tmp/container");
             r.deserialize(b);
             EXPECT_EQ(r.user, "alice");
             EXPECT_EQ(r.path, "");
         }},
        {"ConnectorInfo", connector.serialize(),
         [](const bytes& b) {
             ConnectorInfo r;
             r.deserialize(b);
             EXPECT_EQ(r.address, "127.0.0.1");
             EXPECT_EQ(r.port, 8080);
         }},
        {"EntryInfo of an administrator", EntryInfo("root", 1, 1700000000, entry_type::admin).serialize(),
         [](const bytes& b) {
             EntryInfo r;
             r.deserialize(b);
             EXPECT_EQ(r.name, "root");
             EXPECT_EQ(r.id, 1u);
             EXPECT_EQ(r.container_time, 1700000000);
             EXPECT_EQ(r.type, entry_type::admin);
             EXPECT_FALSE(r.is_extend());
         }},
        {"entry_profile", entry_profile("root", 1, entry_type::admin).serialize(),
         [](const bytes& b) {
             entry_profile r;
             r.desiarialize(b);
             EXPECT_EQ(r.name, "root");
             EXPECT_EQ(r.id, 1u);
             EXPECT_EQ(r.type, entry_type::admin);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(r.encoded.back(), 0);
        ASSERT_NE(r.encoded.size() % 16, 0u);
        const bytes received = round_trip(client, r.encoded, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(received, r.encoded);
        r.check(received);
    }
}
