// The reply bytes the panel and the proxy read, worked out by hand from the
// reply forms, and the JSON envelope and builder behind them.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "foundation/error_category.h"
#include "nrvface_http/envelope.h"
#include "nrvface_http/json_builder.h"
#include "nrvface_http/response_builder.h"
#include "session/reply.h"

namespace {

using rb = response_builder;
namespace response = app::response;

TEST(Replies, FormsAreTheseBytes)
{
    // These are 38 characters, the Content-Length in the JSON row: the length counts the JSON
    // alone, not the CRLF appended after it.
    const std::string json = R"({"status":{"code":0,"info":"success"}})";
    struct row {
        const char* what;
        std::string reply;
        std::string golden;
    };
    // The 404 form puts Accept-Ranges before Connection, unlike the JSON form. A builder without
    // code() has no status line, so the text/html row starts straight at Content-Type, with its
    // lines in call order. Content-Length counts bytes, so "é" gives 2. Codes, types and charsets
    // outside their enumerations print as empty text.
    const std::vector<row> rows = {
        {"JSON", response::make_response(response::code::success),
         "HTTP/1.1 200 OK\r\nServer: nrvface 1.2.0\r\nConnection: close\r\nAccept-Ranges: bytes\r\n"
         "Content-Type: application/json; charset=utf-8\r\nContent-Length: 38\r\n\r\n" +
             json + "\r\n"},
        {"GET /", rb().code(rb::response_code::ok).server().connection(rb::connection_type::close).get_response(),
         "HTTP/1.1 200 OK\r\nServer: nrvface 1.2.0\r\nConnection: close\r\n\r\n"},
        {"404", http::not_found_reply(),
         "HTTP/1.1 404 Not Found\r\nServer: nrvface 1.2.0\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n"},
        {"400", http::bad_request_reply(),
         "HTTP/1.1 400 Bad Request\r\nServer: nrvface 1.2.0\r\nConnection: close\r\n\r\n"},
        {"500", http::internal_error_reply(),
         "HTTP/1.1 500 Internal Server Error\r\nServer: nrvface 1.2.0\r\nConnection: close\r\n\r\n"},
        {"text/html without charset",
         rb().content_type(rb::response_type::text_html, rb::charset::none)
             .accept(rb::accept_ranges::none)
             .connection(rb::connection_type::keep_alive)
             .content("é")
             .get_response(),
         "Content-Type: text/html\r\nAccept-Ranges: none\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\né\r\n"},
        {"values outside the enumerations",
         rb().code(static_cast<rb::response_code>(201))
             .content_type(static_cast<rb::response_type>(7), static_cast<rb::charset>(9))
             .get_response(),
         "\r\nContent-Type: ; \r\n\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.reply, r.golden);
    }
}

TEST(Replies, BuilderClearsItsContentAfterEachReply)
{
    // Content alone yields just the length line, the empty line, the content and a closing CRLF,
    // with no status line.
    rb builder;
    builder.content("abc");
    EXPECT_EQ(builder.get_response(), "Content-Length: 3\r\n\r\nabc\r\n");
    // The lines stay; only the content is gone.
    EXPECT_EQ(builder.get_response(), "Content-Length: 3\r\n\r\nabc\r\n\r\n");
}

// A remote category as the proxy's replies name it.
constexpr foundation::error_entry kDatabaseMessages[] = {{1029, "User not found"}};
// This category is backed by the one-entry table and named "database"; the envelope tests read
// both the name and the 1029 message back through it.
class database_category : public foundation::table_category {
public:
    database_category() : table_category("database", kDatabaseMessages) {}
};
// An error_code refers to its category object, so the category lives at namespace scope and
// outlives every code built from it.
const database_category database;

TEST(Envelope, FormsCarryCodeInfoAndTheErrorsOrigin)
{
    struct row {
        const char* what;
        std::string json;
        std::string golden;
    };
    JSONBuilder data;
    // The data object is finished before the rows so get_success_response can nest it under
    // "data".
    data.begin().add("fsList", std::vector<std::string>{"ext4", "vfat"}).end();
    // Codes map to fixed texts (0 success, 258 invalid request, 259 failure), and a code without a
    // text gets "Unknown message: N". An error_code adds an "error" object with its value, its
    // message and its category name under "from", here 17, "File exists" and "generic".
    const std::vector<row> rows = {
        {"success", response::get_response(response::code::success), R"({"status":{"code":0,"info":"success"}})"},
        {"invalid request", response::get_response(response::code::invalid_request),
         R"({"status":{"code":258,"info":"invalid request"}})"},
        {"failure", response::get_response(response::code::failure), R"({"status":{"code":259,"info":"failure"}})"},
        {"outside the table", response::get_response(static_cast<response::code>(300)),
         R"({"status":{"code":300,"info":"Unknown message: 300"}})"},
        {"with data", response::get_success_response(data),
         R"({"status":{"code":0,"info":"success"},"data":{"fsList":["ext4","vfat"]}})"},
        {"a local error",
         response::get_error_response(response::code::internal_error, std::error_code(EEXIST, std::generic_category())),
         R"({"status":{"code":256,"info":"internal error"},"error":{"code":17,"message":"File exists","from":"generic"}})"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.json, r.golden);
    }
    // message takes a plain int, so it also covers the internal and service codes and negative
    // values.
    EXPECT_EQ(response::message(256), "internal error");
    EXPECT_EQ(response::message(257), "service error");
    EXPECT_EQ(response::message(-1), "Unknown message: -1");
}

TEST(Envelope, RemoteErrorKeepsValueMessageAndCategoryName)
{
    // The remote error travels as envelope bytes; parse_response returns no payload and sets ec to
    // 1029 in the same database category, so its message and name still resolve.
    const bytes envelope = reply_builder(std::error_code(1029, database)).obtain();
    std::error_code ec;
    EXPECT_TRUE(response::parse_response(envelope, ec).empty());
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec.value(), 1029);
    EXPECT_EQ(response::get_error_response(response::code::service_error, ec),
              R"({"status":{"code":257,"info":"service error"},"error":{"code":1029,"message":"User not found",)"
              R"("from":"database"}})");
    const std::string reply = response::make_error_response(response::code::service_error, ec);
    // 113 is the byte count of the JSON checked just above, without the CRLF that follows it.
    EXPECT_NE(reply.find("Content-Length: 113\r\n\r\n{\"status\":{\"code\":257,"), std::string::npos);
}

TEST(Envelope, PayloadPassesAndErrorValueZeroLeavesTheCodeAlone)
{
    std::error_code ec;
    // A success envelope without a payload yields an empty payload and leaves a clear code clear.
    EXPECT_TRUE(response::parse_response(reply_builder(reply_status_code::success).obtain(), ec).empty());
    EXPECT_FALSE(ec);
    const bytes payload = {1, 2, 3};
    EXPECT_EQ(response::parse_response(reply_builder(reply_status_code::success, bytes(payload)).obtain(), ec),
              payload);
    EXPECT_FALSE(ec);
    // An earlier error stays: the reader only ever sets the code.
    ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(response::parse_response(reply_builder(reply_status_code::success, bytes(payload)).obtain(), ec),
              payload);
    EXPECT_EQ(ec, std::errc::io_error);
    // Bytes that are no envelope read as an empty one.
    std::error_code clear;
    // Three bytes that form no envelope give an empty payload and leave the code untouched.
    EXPECT_TRUE(response::parse_response({0xff, 0x00, 0x13}, clear).empty());
    EXPECT_FALSE(clear);
}

TEST(JsonBuilder, ValuesListsAndNesting)
{
    JSONBuilder inner;
    // A finished object, nested whole under "inner".
    inner.begin().add("id", int64_t{-5}).add("ok", true).end();
    std::vector<JSONBuilder> items(2);
    items[0].begin().add("n", int32_t{1}).end();
    items[1].begin().add("n", int32_t{2}).end();
    // Without end() this builder stays open, and the output has no "unfinished" key at all.
    JSONBuilder unfinished;
    unfinished.begin().add("x", int32_t{1});

    JSONBuilder b;
    b.begin()
        .add("empty", std::vector<std::string>{})
        .add("none", std::vector<JSONBuilder>{})
        .add("above 2^63", uint64_t{0x8000000000000001ull})
        .add("all ones", ~uint64_t{0})
        .add("text", std::string("a\"b\\c\n\x01"))
        .add("c text", "z")
        .add("inner", inner)
        .add("unfinished", unfinished)
        .add("items", items)
        .add("names", std::vector<std::string>{"b", "a"})
        .end();
    EXPECT_EQ(b.generate(false, 4), R"({"empty":[],"none":[],"above 2^63":-9223372036854775807,"all ones":-1,)"
                                    R"("text":"a\"b\\c\n\u0001","c text":"z","inner":{"id":-5,"ok":true},)"
                                    R"("items":[{"n":1},{"n":2}],"names":["b","a"]})");
}

TEST(JsonBuilder, OwnershipResetAndCallsWithoutAnOpenObject)
{
    JSONBuilder never;
    // A builder that was never begun ignores add and end, generates "" and has no underlying
    // builder.
    EXPECT_EQ(never.add("a", int32_t{1}).end().generate(false, 4), "");
    EXPECT_EQ(never.get_builder(), nullptr);

    JSONBuilder b;
    b.begin().add("a", int32_t{1}).end();
    // Past the root's end nothing more goes in.
    b.add("b", int32_t{2}).end();
    EXPECT_EQ(b.generate(false, 4), R"({"a":1})");
    // The pretty form indents by the given 2 and writes " : " between key and value.
    EXPECT_EQ(b.generate(true, 2), "{\n  \"a\" : 1\n}");

    JSONBuilder moved(std::move(b));
    // The moved-from builder is left empty, like one never begun.
    EXPECT_EQ(b.generate(false, 4), "");
    EXPECT_EQ(b.get_builder(), nullptr);
    EXPECT_EQ(moved.generate(false, 4), R"({"a":1})");
    // Moving a builder back into itself through move() keeps its object.
    moved = std::move(moved.move());
    EXPECT_EQ(moved.generate(false, 4), R"({"a":1})");

    // begin starts a fresh object on the same builder.
    JsonBuilder* handle = moved.get_builder();
    // begin on a builder that already holds an object discards it ({"a":1} is gone) and keeps the
    // same handle.
    moved.begin().add("c", int32_t{3}).end();
    EXPECT_EQ(moved.get_builder(), handle);
    EXPECT_EQ(moved.generate(false, 4), R"({"c":3})");
}

}  // namespace
