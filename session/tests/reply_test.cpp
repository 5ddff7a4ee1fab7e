/*
 * Checks the reply envelope and its status word from both ends. Envelopes built by reply_builder
 * are read back by a second reply_builder, and each test compares what the reader recovers: status
 * code, info text, error_code and payload. The short forms are fixed at 32 bytes and carry only a
 * code. The full form is 64 bytes plus its payload and may carry an error record or an info
 * string. Unknown status values, the wrapping increment and damaged envelopes are covered too,
 * along with the names and messages of the server and network error categories.
 */
#include <gtest/gtest.h>

#include "foundation/serializer.h"
#include "session/network_error.h"
#include "session/reply.h"
#include "session/server_error.h"

TEST(Reply, ShortFormsReadBackAsTheirCodes)
{
    struct row {
        bytes envelope;
        reply_status_code code;
    };
    for (const auto& r : {row{reply_builder::success(), reply_status_code::success},
                          row{reply_builder::failure(), reply_status_code::failure},
                          row{reply_builder::resp_true(), reply_status_code::true_value},
                          row{reply_builder::resp_false(), reply_status_code::false_value}}) {
        // Every short form is 32 bytes, half the 64 of an empty full form, and must read back with
        // no info, no error and an empty payload.
        EXPECT_EQ(r.envelope.size(), 32u);
        reply_builder read(r.envelope);
        EXPECT_EQ(read.status().code(), r.code);
        EXPECT_TRUE(read.status().info().empty());
        EXPECT_FALSE(read.error());
        EXPECT_TRUE(read.buffer().empty());
    }
}

TEST(Reply, FullFormCarriesStatusErrorAndPayload)
{
    EXPECT_EQ(reply_builder().obtain().size(), 64u);
    // An empty full form is 64 bytes, and three payload bytes make it 67, so the payload follows
    // the fixed part byte for byte.
    EXPECT_EQ(reply_builder(reply_status_code::success, bytes{1, 2, 3}).obtain().size(), 67u);

    const auto ec = make_error_code(network_error::disconnected);
    // A reply built from an error_code alone reads back as failure, with the error's value,
    // category name and message intact.
    reply_builder read(reply_builder(ec).obtain());
    EXPECT_EQ(read.status().code(), reply_status_code::failure);
    EXPECT_EQ(read.error().value(), 0x10000);
    EXPECT_EQ(read.error().message(), "Disconnected");
    EXPECT_EQ(read.error().category(), "network");
    EXPECT_TRUE(read.error());

    reply_builder info(reply_builder(reply_status_code::true_value, std::string("yes")).obtain());
    EXPECT_EQ(info.status().info(), "yes");
    EXPECT_EQ(info.status().code(), reply_status_code::true_value);
}

TEST(Reply, UnknownStatusValuesReadAsUnrecognised)
{
    // An out-of-range raw value survives serialize and deserialize unchanged, while code() maps it
    // to unrecognised.
    reply_status s(7);
    reply_status read;
    read.deserialize(s.serialize());
    EXPECT_EQ(read.value(), 7u);
    EXPECT_EQ(read.code(), reply_status_code::unrecognised);
}

TEST(Reply, IncrementCyclesThroughTheCodes)
{
    reply_status_code c = reply_status_code::success;
    // Five increments from success come back to success, so the codes form a cycle of five. A
    // value outside the cycle, such as 42, steps to failure.
    for (int i = 0; i < 5; ++i)
        ++c;
    EXPECT_EQ(c, reply_status_code::success);
    c = static_cast<reply_status_code>(42);
    EXPECT_EQ(++c, reply_status_code::failure);
}

TEST(Reply, MalformedEnvelopesReadAsEmptyWithoutFailing)
{
    Serializer wrong_width;
    Serializer status;
    // A two-byte status wrapped in a second serializer is expected to be refused.
    status.push_back(bytes{1, 0});
    wrong_width.push_back(status.serialize());
    bytes lying = reply_builder(reply_status_code::failure, bytes(40, 1)).obtain();
    // A full envelope whose first byte is overwritten with 0xFF.
    lying[0] = 0xFF;

    // Empty input, zero and 0xFF filler, the wrapped status and the overwritten envelope must all
    // read as status 0, with no error and no payload, and must not throw.
    for (const bytes& envelope : {bytes{}, bytes(12, 0), bytes(13, 0xFF), wrong_width.serialize(), lying}) {
        reply_builder read(envelope);
        EXPECT_EQ(read.status().value(), 0u);
        EXPECT_FALSE(read.error());
        EXPECT_TRUE(read.buffer().empty());
    }
}

TEST(ServerCategory, NamesAndMessages)
{
    EXPECT_STREQ(make_server_category().name(), "DBus server");
    EXPECT_EQ(make_error_code(server_error::bus_in_use).message(), "Bus already in use");
    // The server category falls back to "Unknown error: N" for a code it does not know.
    EXPECT_EQ(make_server_category().message(4107), "Unknown error: 4107");
    EXPECT_EQ(make_network_category().message(0x10002),
              "Message not processed due to no handler or service not running or timeout");
}
