// The endpoints without a proxy: what they refuse before any bus request,
// and the rules of the lists they read from the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "endpoints.h"
#include "nrvface_http/request_guard.h"
#include "reading_endpoints.h"

namespace {

namespace fs = std::filesystem;

// The reply each row of the first test expects: a body that fails a check gets status 258 and no
// error object, so nothing past the check was tried.
const std::string invalid = R"({"status":{"code":258,"info":"invalid request"}})";
// What a body that passed every check meets without a session.
const std::string not_established =
    R"({"status":{"code":256,"info":"internal error"},"error":{"code":131079,"message":"Session not established","from":"transfer"}})";

std::string post(const std::string& path, const std::string& body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The JSON body of a reply.
std::string json_of(const std::string& reply)
{
    // Everything after the first blank line is the body. A reply with no blank line gives an empty
    // string, which no expected JSON equals.
    const std::size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos)
        return "";
    std::string body = reply.substr(at + 4);
    // One trailing CRLF is dropped so the body compares equal to the bare JSON: "{...}\r\n"
    // becomes "{...}". A body shorter than two bytes is left as it is.
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
        body.resize(body.size() - 2);
    return body;
}

// Each test gets a fresh temporary directory holding the container and disk directories. The
// endpoints are registered on a table that answers raw requests through a guard.
class Bodies : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in place and returns null on failure; the assert stops SetUp
        // before any path is built from the unfilled template.
        char pattern[] = "/tmp/nrvface-bodies-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_context.container_path = m_dir + "/containers";
        m_context.virtual_disk_path = m_dir + "/disks";
        fs::create_directory(m_context.container_path);
        fs::create_directory(m_context.virtual_disk_path);
        // "/make_user" looks for the file before it asks the proxy.
        std::ofstream(m_context.container_path + "/bob.cc") << "x";
        // Registered only after both paths are set and both directories exist.
        nrvface::register_endpoints(m_table, m_context);
    }
    // Removes the directory together with anything an endpoint wrote there, so the next test again
    // starts with only bob.cc.
    void TearDown() override { fs::remove_all(m_dir); }

    // Sends one raw request through the table and the guard and keeps only the JSON body, so tests
    // compare bodies rather than status lines or headers.
    std::string answer(const std::string& request) { return json_of(m_table.answer(request, m_guard)); }

    std::string m_dir;
    nrvface::endpoint_context m_context;
    http::handler_table m_table;
    http::request_guard m_guard{{}, {"127.0.0.1"}};
};

// Bodies that are not JSON, are not an object, lack a field, hold a field of the wrong type, or
// hold a value a check refuses must all get invalid. The directory count at the end shows that
// none of them created a container.
TEST_F(Bodies, EveryUnsoundBodyIsAnInvalidRequestBeforeAnyRequest)
{
    // These prefixes lack only the filename value; the loops below close each one with a quoted
    // name and a brace.
    const std::string key = R"("password":"pw","filename":)";
    const std::string user = R"("username":"bob","filename":)";
    const std::string disk = R"("username":"bob","fs":"ext4","size":1048576,"filename":)";
    struct row {
        std::string path;
        std::string body;
    };
    std::vector<row> rows = {
        {"/make_key", "not json"},
        {"/make_key", R"(["pw","bob"])"},
        {"/make_key", R"({"password":"pw"})"},
        {"/make_key", R"({"password":1,"filename":"bob"})"},
        {"/make_key", R"({"password":"","filename":"bob"})"},
        {"/make_key", R"({"password":"pw","filename":""})"},
        {"/make_user", R"({"username":"bob"})"},
        {"/make_user", R"({"username":"","filename":"bob"})"},
        {"/make_user", R"({"username":"a/b","filename":"bob"})"},
        {"/make_user", R"({"username":"bo\u0001b","filename":"bob"})"},
        {"/make_user", R"({"username":["bob"],"filename":"bob"})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4"})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4","size":"1048576"})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4","size":1.5})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4","size":0})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4","size":-1})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"","size":1})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"../ext4","size":1})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4 -E x","size":1})"},
        {"/remove_user", R"({"user":"bob"})"},
        {"/remove_user", R"({"username":""})"},
        {"/remove_user", R"({"username":"../bob"})"},
        {"/mount", R"({"uuid":""})"},
        {"/mount", R"({"uuid":5})"},
        {"/unmount", R"({"uuid":"u"})"},
        {"/unmount", R"({"uuid":"u","force":"yes"})"},
        {"/unmount", R"({"force":true})"},
        {"/make_key", ""},
    };
    // Names that would leave their directory, or travel as something else.
    for (const std::string& name : {std::string("../x"), std::string("a/b"), std::string("."), std::string(".."),
                                    std::string("a\\u0007b"), std::string("a\\u007fb"), std::string(251, 'x')}) {
        rows.push_back({"/make_key", "{" + key + "\"" + name + "\"}"});
        rows.push_back({"/make_user", "{" + user + "\"" + name + "\"}"});
        rows.push_back({"/make_disk", "{" + disk + "\"" + name + "\"}"});
    }
    // A disk's image name the daemon could take for one of its own.
    for (const char* name : {".bob", ".nrvctld-create-0d8a3f4e-5b1c-4e2a-9f7d-2c6b8e1a4f3d"})
        rows.push_back({"/make_disk", "{" + disk + "\"" + name + "\"}"});
    // Logins the daemon would refuse to serve.
    for (const char* name : {"j..doe", "j.", "1abc", "j.2doe", "a b", "a'b", "-ab", "server"}) {
        // Each login is quoted once and then tried on all three endpoints that take a username.
        const std::string quoted = std::string("\"") + name + "\"";
        rows.push_back({"/make_user", R"({"username":)" + quoted + R"(,"filename":"bob"})"});
        rows.push_back({"/make_disk", R"({"username":)" + quoted + R"(,"filename":"bob","fs":"ext4","size":1})"});
        rows.push_back({"/remove_user", R"({"username":)" + quoted + "}"});
    }
    // The streamed path and body identify the row that failed.
    for (const row& r : rows)
        EXPECT_EQ(answer(post(r.path, r.body)), invalid) << r.path << " " << r.body;

    // A POST without "Content-Length" arrives with an empty body.
    EXPECT_EQ(answer("POST /make_user HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n{\"username\":\"bob\",\"filename\":\"bob\"}"),
              invalid);
    // Only the bob.cc made in SetUp remains, so no refused body left a file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_context.container_path), fs::directory_iterator()), 1);
}

// Sound bodies reach the session step and, with no session, get not_established. The rows with
// other errors show that a local check of the container directory answers before that step.
TEST_F(Bodies, SoundBodiesGoOnToTheProxyAndLocalChecksAnswerFirst)
{
    const std::string longest(250, 'x');
    struct row {
        std::string path;
        std::string body;
        std::string json;
    };
    // The /make_key row for "bob" meets the file SetUp made and gets error 17 from "generic". The
    // /make_user row for "nobody" finds no such file and gets error 2 from "system". /unmount
    // accepts an unknown field and an empty uuid, although /mount refuses an empty uuid.
    const std::vector<row> rows = {
        {"/make_key", R"({"password":"pw","filename":"new"})", not_established},
        {"/make_key", R"({"password":"pw","filename":")" + longest + "\"}", not_established},
        {"/make_key", R"({"password":"pw","filename":"bob"})",
         R"({"status":{"code":256,"info":"internal error"},"error":{"code":17,"message":"File exists","from":"generic"}})"},
        {"/make_user", R"({"username":"bob","filename":"bob"})", not_established},
        {"/make_user", R"({"username":"bob","filename":"nobody"})",
         R"({"status":{"code":256,"info":"internal error"},"error":{"code":2,"message":"No such file or directory","from":"system"}})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4","size":1})", not_established},
        {"/remove_user", R"({"username":"bob"})", not_established},
        // Dotted logins are logins like any other.
        {"/make_user", R"({"username":"j.doe","filename":"bob"})", not_established},
        {"/make_disk", R"({"username":"j.doe","filename":"j.doe","fs":"ext4","size":1})", not_established},
        {"/remove_user", R"({"username":"j.doe"})", not_established},
        {"/mount", R"({"uuid":"u"})", not_established},
        {"/unmount", R"({"uuid":"","force":false})", not_established},
        {"/unmount", R"({"uuid":"u","force":true,"extra":[1,{"a":"b"}]})", not_established},
    };
    for (const row& r : rows)
        EXPECT_EQ(answer(post(r.path, r.body)), r.json) << r.path << " " << r.body;
    // The /make_key that reached the missing session left no new.cc behind.
    EXPECT_FALSE(fs::exists(m_context.container_path + "/new.cc"));

    // These GET endpoints carry no body, so they go straight to the session step.
    for (const char* path : {"/status", "/self", "/system_user_list"})
        EXPECT_EQ(answer(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), not_established) << path;
}

// Per the rows, the Version and Release values are joined with a hyphen, and a text with neither
// yields an empty string.
TEST(Lists, PackageVersion)
{
    // When Version appears twice, the later value wins ("2.0-1"). A Version with an empty value,
    // or one with a second colon, contributes nothing.
    const struct {
        const char* text;
        const char* version;
    } rows[] = {
        {"Name        : nrvlinux-module\nVersion     : 1.2.0\nRelease     : 181.el7\nArchitecture: x86_64\n",
         "1.2.0-181.el7"},
        {"package nrvlinux-module is not installed\n", ""},
        {"", ""},
        // The release ends the scan, whatever came before it.
        {"Release : 181\nVersion : 1.2.0\n", "-181"},
        {"Version : 1.2.0\nVersion : 2.0\nBuild Date : Sun 13 Dec 2026 12:00:00 PM UTC\nRelease : 1\n", "2.0-1"},
        {"Version:\nVersion : a : b\n", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(nrvface::reading::parse_package_version(r.text), r.version) << r.text;
}

// Names ending in ".cc" with something before it are kept; the callback receives the index where
// ".cc" starts and here cuts the name there.
TEST(Lists, ExtensionFilterKeepsTheShortNames)
{
    // ".cc" alone, "cc", ".", "..", "b.ccx" and "c.c" are dropped. Only the final ".cc" is cut, so
    // "a.cc.cc" becomes "a.cc" and "d.vd.cc" becomes "d.vd".
    const std::vector<std::string> names = {".", "..", ".cc", "a.cc", "a.cc.cc", "b.ccx", "c.c", "cc", "d.vd.cc"};
    const auto shortened = nrvface::reading::filter_by_extension<std::string>(
        names, ".cc", [](const std::string& name, std::size_t at) { return name.substr(0, at); });
    EXPECT_EQ(shortened, (std::vector<std::string>{"a", "a.cc", "d.vd"}));
}

TEST(Lists, SystemUserFilter)
{
    const std::vector<std::pair<uint32_t, uint32_t>> admins = {{1000, 1000}, {61000, 61000}};
    const struct {
        uint32_t uid;
        uint32_t gid;
        bool listed;
    } rows[] = {
        {999, 1001, false},    {1001, 999, false},   {1000, 1000, false},   {1000, 1001, true},
        {1001, 1000, true},    {65533, 65533, true}, {65534, 65534, false}, {65533, 65534, false},
        {61000, 61000, false}, {61001, 61001, true}, {0, 0, false},
    };
    // Per the rows, an account is hidden when either id is below 1000, when either id is 65534, or
    // when its uid:gid pair equals one in admins. A pair that differs in one id, such as
    // 1000:1001, is listed.
    for (const auto& r : rows)
        EXPECT_EQ(nrvface::reading::filter_predicate(admins, r.uid, r.gid), r.listed) << r.uid << ":" << r.gid;
}

// Only what the daemon formats is offered: an allowed type whose program
// is "mkfs.<type>"; not "xvfat" of xmkfs.vfat, nor a type whose mkfs cannot
// make a file system on an empty device (cramfs), nor one that is not known
// to keep Unix owners (ntfs, or any other name).
TEST(Lists, FileSystemTypesFromTheMkfsNames)
{
    // The files are left empty: get_fs_list is judged only on the names in the directory it is
    // given.
    char pattern[] = "/tmp/nrvface-sbin-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // Only mkfs.ext4 and mkfs.xfs should come back. The others have no type after "mkfs.", a
    // different prefix, a second "mkfs.", or a type the comment above excludes.
    for (const char* name : {"mkfs.ext4", "mkfs", "fsck.ext4", "xmkfs.vfat", "mkfs.mkfs.x", "mkfs.cramfs", "mkfs.xfs",
                             "mkfs.ntfs", "mkfs.xyz"})
        std::ofstream(dir + "/" + name).flush();
    std::vector<std::string> types = nrvface::reading::get_fs_list(dir);
    // Sorted so the comparison does not depend on directory listing order.
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"ext4", "xfs"}));
    // Still reached when the expectation fails, since EXPECT_EQ does not leave the test.
    fs::remove_all(dir);
}

}  // namespace
