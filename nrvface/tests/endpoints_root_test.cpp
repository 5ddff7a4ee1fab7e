// The endpoints in the whole system: the test build of the endpoints'
// server runs as the administrator in the administrator's desktop, with a
// session of the real proxy in front of the real daemon, and curl asks it
// as the administrator, as the panel would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/served_endpoints.h"
#include "support/workstation.h"

namespace {

namespace fs = std::filesystem;
using nrvtest::account;
using nrvtest::make_owned_directory;
using nrvtest::sandbox_process;
using nrvtest::served_endpoints;
using testing::HasSubstr;
using testing::MatchesRegex;

// The expected envelopes: status 0 for success, 258 for an invalid request, and 256 for an
// internal error that wraps network error 65538.
const std::string success = R"({"status":{"code":0,"info":"success"}})";
const std::string invalid = R"({"status":{"code":258,"info":"invalid request"}})";
const std::string no_handler =
    R"({"status":{"code":256,"info":"internal error"},"error":{"code":65538,"message":"Message not processed due to no handler or service not running or timeout","from":"network"}})";
// A "%F %T" date.
const std::string date = R"("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")";

// Each test gets a fresh workstation, an administrator-owned containers directory, /var/nrvvd, the
// installed endpoint server and an open administrator session; a failed ASSERT in SetUp stops the
// test.
class Endpoints : public testing::Test {
protected:
    static constexpr const char* containers = "/srv/nrvface/containers";

    void SetUp() override
    {
        make_owned_directory(containers, m_ws.admin());
        ::mkdir("/var/nrvvd", 0755);
        m_program = m_ws.sandbox().install_program(NRVFACE_ENDPOINT_SERVER);
        std::string shown;
        ASSERT_EQ(m_ws.open_with_password(m_ws.admin(), m_ws.admin_password(), {}, &shown), 0) << shown;
    }

    // The administrator's server.
    served_endpoints& admin(const std::vector<std::string>& env = {})
    {
        // Each call replaces the server; the unique_ptr destroys the previous one first.
        m_served = std::make_unique<served_endpoints>(m_ws, m_program, m_ws.admin(), containers, env);
        // EXPECT, not ASSERT: the server is returned even when it is not ready, and its requests
        // then fail the checks.
        EXPECT_TRUE(m_served->ready()) << m_served->server().err();
        return *m_served;
    }

    nrvtest::workstation m_ws;
    std::string m_program;
    std::unique_ptr<served_endpoints> m_served;
};

std::string key_body(const std::string& name)
{
    return R"({"password":"bob password","filename":")" + name + "\"}";
}

std::string user_body(const std::string& user, const std::string& name)
{
    return R"({"username":")" + user + R"(","filename":")" + name + "\"}";
}

TEST_F(Endpoints, StatusAndSelfInBothSessionsAndTheConfiguration)
{
    const account bob = m_ws.add_user("bob", "bob password");
    served_endpoints& web = admin();

    // The administrator's list: the one admin nadmin and bob, whose disks array is empty; list
    // entries carry no role.
    EXPECT_THAT(
        web.get("/status"),
        MatchesRegex(
            R"(\{"status":\{"code":0,"info":"success"\},"data":\{"admins":\[\{"id":[0-9]+,"name":"nadmin","date":)" +
            date + R"(\}\],"users":\[\{"id":[0-9]+,"name":"bob","date":)" + date + R"(,"disks":\[\]\}\]\}\})"));
    EXPECT_THAT(
        web.get("/self"),
        MatchesRegex(
            R"(\{"status":\{"code":0,"info":"success"\},"data":\{"id":[0-9]+,"name":"nadmin","role":"admin","date":)" +
            date + R"(\}\})"));
    // The pairs of the configuration file, whatever their order.
    const std::string config = web.get("/get_config");
    EXPECT_THAT(config, testing::StartsWith(R"({"status":{"code":0,"info":"success"},"data":{")"));
    EXPECT_THAT(config, HasSubstr(R"("service_path":"/var/lib/nrvctl")"));

    // A user's own session: the user alone, in both.
    ASSERT_EQ(m_ws.open_with_password(bob, "bob password"), 0);
    // The reading endpoints use no containers directory, so a path that does not exist is enough
    // here.
    served_endpoints mine(m_ws, m_program, bob, "/nonexistent");
    ASSERT_TRUE(mine.ready()) << mine.server().err();
    // The standalone form has a role and disks, and its disks carry no creation date.
    const std::string alone =
        R"(\{"status":\{"code":0,"info":"success"\},"data":\{"id":[0-9]+,"name":"bob","role":"user","date":)" + date +
        R"(,"disks":\[\]\}\})";
    EXPECT_THAT(mine.get("/status"), MatchesRegex(alone));
    EXPECT_THAT(mine.get("/self"), MatchesRegex(alone));
}

TEST_F(Endpoints, ListsOfTheMachine)
{
    // Accounts around the edges of the range, and the administrator's own
    // pair, which is never offered.
    {
        // Edge cases of filter_predicate: sys999 is below the range; low has gid 999 although its
        // uid is 1000; p1000 and p65533 are the two edges; p65534 is just past the range. nadmin's
        // pair is an administrator's and root has uid 0, so all five named in the hidden list stay
        // out.
        std::ofstream passwd("/etc/passwd", std::ios::app);
        for (const char* line :
             {"sys999:x:999:999::/nonexistent:/usr/sbin/nologin", "low:x:1000:999::/nonexistent:/usr/sbin/nologin",
              "p1000:x:1000:1000::/nonexistent:/usr/sbin/nologin",
              "p65533:x:65533:65533::/nonexistent:/usr/sbin/nologin",
              "p65534:x:65534:65534::/nonexistent:/usr/sbin/nologin"})
            passwd << line << "\n";
    }
    served_endpoints& web = admin();
    const std::string users = web.get("/system_user_list");
    EXPECT_THAT(users, testing::StartsWith(R"({"status":{"code":0,"info":"success"},"data":{"systemUserList":[)"));
    for (const char* listed : {"\"p1000\"", "\"p65533\""})
        EXPECT_THAT(users, HasSubstr(listed));
    for (const char* hidden : {"\"sys999\"", "\"low\"", "\"p65534\"", "\"nadmin\"", "\"root\""})
        EXPECT_THAT(users, testing::Not(HasSubstr(hidden)));

    // A mkfs of a type that is not offered (a stand-in's).
    std::ofstream("/sbin/mkfs.xyz") << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod("/sbin/mkfs.xyz", 0755), 0);
    // mkfs.xyz exists, yet the list leaves xyz out.
    const std::string types = web.get("/fs_list");
    EXPECT_THAT(types,
                MatchesRegex(R"(\{"status":\{"code":0,"info":"success"\},"data":\{"fsList":\[.*"ext4".*\]\}\})"));
    EXPECT_THAT(types, testing::Not(HasSubstr("\"xyz\"")));

    // By the extension rule: "a.vd" gives "a"; "b.vd.vd" gives "b.vd" because rfind finds the last
    // ".vd"; ".vd" is dropped because the match is at position 0; "c.txt" and "dvd" do not end in
    // ".vd".
    for (const char* name : {"a.vd", ".vd", "b.vd.vd", "c.txt", "dvd"})
        std::ofstream(std::string("/var/nrvvd/") + name).flush();
    const std::string disks = web.get("/disk_list");
    // The order follows the directory listing, so either order passes.
    EXPECT_TRUE(disks == R"({"status":{"code":0,"info":"success"},"data":{"diskList":["a","b.vd"]}})" ||
                disks == R"({"status":{"code":0,"info":"success"},"data":{"diskList":["b.vd","a"]}})")
        << disks;
}

TEST_F(Endpoints, ContainerListKeepsRegularContainersOnly)
{
    served_endpoints& web = admin();
    // make_key writes a.cc into the containers directory; the copies below are made from it.
    ASSERT_EQ(web.post("/make_key", key_body("a")), success);
    const std::string dir = containers;
    // ".cc" is dropped by the position-0 rule, while "a.cc.cc" is listed as "a.cc"; junk.cc is no
    // container, the fifo and the symlink are no regular files, and huge.cc is over the read
    // limit.
    fs::copy_file(dir + "/a.cc", dir + "/.cc");
    fs::copy_file(dir + "/a.cc", dir + "/a.cc.cc");
    std::ofstream(dir + "/junk.cc") << "no container";
    ASSERT_EQ(::mkfifo((dir + "/x.cc").c_str(), 0600), 0);
    fs::create_symlink(dir + "/a.cc", dir + "/link.cc");
    // A container with a tail past the bound of what is read.
    {
        std::ifstream in(dir + "/a.cc", std::ios::binary);
        std::ofstream out(dir + "/huge.cc", std::ios::binary);
        // 1<<20 + 1 bytes are appended, one more than container_read_limit alone.
        out << in.rdbuf() << std::string((1 << 20) + 1, 'x');
    }

    // The administrator's, as the panel's own files would be.
    for (const auto& file : fs::directory_iterator(dir))
        ASSERT_EQ(::lchown(file.path().c_str(), m_ws.admin().uid, m_ws.admin().gid), 0) << file.path();

    const std::string list = web.get("/container_list");
    // Captures each element's 64 hex digit id and its filename.
    const std::regex entry(R"re(\{"id":"([0-9a-f]{64})","filename":"([^"]*)","date":)re" + date + R"(\})");
    std::vector<std::string> names;
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), entry); it != std::sregex_iterator(); ++it) {
        ids.push_back((*it)[1]);
        names.push_back((*it)[2]);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a.cc"})) << list;
    ASSERT_EQ(ids.size(), 2U) << list;
    // a.cc.cc is a byte copy of a.cc, so both get the same id.
    EXPECT_EQ(ids[0], ids[1]) << "one content, one digest";
}

TEST_F(Endpoints, VersionFromThePackageDatabase)
{
    // A package database of the test's own, found through HOME's macros.
    const std::string home = "/srv/rpmhome";
    fs::create_directories(home + "/top");
    fs::create_directories(home + "/db");
    // The macros put rpmbuild's output and the package database under home.
    std::ofstream(home + "/.rpmmacros") << "%_topdir " << home << "/top\n%_dbpath " << home << "/db\n";
    // rpmbuild reads the package's build recipe from any file name.
    std::ofstream(home + "/module.recipe") << "Name: nrvlinux-module\nVersion: 1.2.0\nRelease: 181.el7\n"
                                              "Summary: Test package\nLicense: none\nBuildArch: noarch\n"
                                              "%description\nTest package.\n%files\n";
    // Runs a command in the sandbox with HOME pointing at home and waits up to 120000 ms for exit
    // status 0.
    const auto rpm = [&](const std::vector<std::string>& argv) {
        std::vector<std::string> command{"/usr/bin/env", "HOME=" + home};
        command.insert(command.end(), argv.begin(), argv.end());
        sandbox_process& run = m_ws.sandbox().start(command);
        EXPECT_EQ(run.wait(120000), 0) << argv[0] << ": " << run.err();
    };
    rpm({"/usr/bin/rpmbuild", "-bb", home + "/module.recipe"});
    rpm({"/usr/bin/rpm", "--initdb"});
    rpm({"/usr/bin/rpm", "-i", "--force-debian", "--nodeps",
         home + "/top/RPMS/noarch/nrvlinux-module-1.2.0-181.el7.noarch.rpm"});
    // Opens the permissions so the server, running as the administrator, can read the database.
    fs::permissions(home, fs::perms::all, fs::perm_options::add);
    fs::permissions(home + "/db", fs::perms::all, fs::perm_options::add);
    for (const auto& file : fs::directory_iterator(home + "/db"))
        fs::permissions(file.path(), fs::perms::all, fs::perm_options::add);

    // The server gets HOME, which get_package_info passes on to rpm, so the query sees this
    // database.
    served_endpoints& web = admin({"HOME=" + home});
    const std::string reply =
        R"({"status":{"code":0,"info":"success"},"data":{"corePackage":{"version":"1.2.0-181"},"modulePackage":[{"default":{"version":"%"}}]}})";
    const auto with = [&reply](const std::string& version) {
        std::string text = reply;
        return text.replace(text.find('%'), 1, version);
    };
    // Version 1.2.0, then "-" and Release 181.el7, give "1.2.0-181.el7"; corePackage stays fixed
    // at 1.2.0-181.
    EXPECT_EQ(web.get("/version"), with("1.2.0-181.el7"));
    rpm({"/usr/bin/rpm", "-e", "--force-debian", "--nodeps", "nrvlinux-module"});
    // Once the package is erased the query has no Version line, so the module version is empty.
    EXPECT_EQ(web.get("/version"), with(""));
}

TEST_F(Endpoints, ChangingTheWorkstation)
{
    m_ws.sandbox().add_account("bob");
    served_endpoints& web = admin();
    const std::string dir = containers;

    // A key, then the user registered from it; the daemon takes the file.
    EXPECT_EQ(web.post("/make_key", key_body("bob")), success);
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/bob.cc").c_str(), &st), 0);
    // The key file is private to the administrator: mode 0600 and owned by the administrator's
    // uid.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(st.st_uid, m_ws.admin().uid);
    // A second key of the same name fails with errno 17 (File exists) as an internal error.
    EXPECT_EQ(
        web.post("/make_key", key_body("bob")),
        R"({"status":{"code":256,"info":"internal error"},"error":{"code":17,"message":"File exists","from":"generic"}})");
    EXPECT_EQ(web.post("/make_user", user_body("bob", "bob")), success);
    // Registering the user consumes the key file.
    EXPECT_FALSE(fs::exists(dir + "/bob.cc"));
    EXPECT_THAT(web.get("/status"), HasSubstr(R"("name":"bob")"));
    // A key file that does not exist gives errno 2 as an internal error.
    EXPECT_EQ(
        web.post("/make_user", user_body("bob", "nothing")),
        R"({"status":{"code":256,"info":"internal error"},"error":{"code":2,"message":"No such file or directory","from":"system"}})");

    // No driver on this machine: the daemon refuses the disk, and the
    // session's reply time is its own again.
    const std::string disk =
        web.post("/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4","size":1048576})");
    // The pattern accepts any nonzero error code and any lowercase source for the daemon's
    // refusal.
    EXPECT_THAT(
        disk,
        MatchesRegex(
            R"(\{"status":\{"code":257,"info":"service error"\},"error":\{"code":-?[1-9][0-9]*,"message":"[^"]+","from":"[a-z]+"\}\})"));
    EXPECT_FALSE(fs::exists("/var/nrvvd/bob.vd"));
    // After the refused disk, the reply time is back at 60000.
    EXPECT_EQ(web.get("/reply_time"), R"({"status":{"code":0,"info":"success"},"data":{"replyTime":60000}})");

    // The administrator's proxy serves no user's disk.
    EXPECT_EQ(web.post("/mount", R"({"uuid":"u"})"), no_handler);
    EXPECT_EQ(web.post("/unmount", R"({"uuid":"u","force":false})"), no_handler);
    EXPECT_EQ(web.post("/unmount", R"({"uuid":"u","force":true})"), no_handler);
    EXPECT_EQ(web.post("/unmount", R"({"uuid":"u"})"), invalid);

    EXPECT_EQ(web.post("/remove_user", R"({"username":"bob"})"), success);
    // Once the user is removed, the status list no longer has bob.
    EXPECT_THAT(web.get("/status"), testing::Not(HasSubstr(R"("name":"bob")")));
}

TEST_F(Endpoints, UnsoundBodiesChangeNothing)
{
    m_ws.sandbox().add_account("bob");
    // A mkfs of a type that is not offered (a stand-in's): a disk of it is
    // no sound request.
    std::ofstream("/sbin/mkfs.xyz") << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod("/sbin/mkfs.xyz", 0755), 0);
    served_endpoints& web = admin();
    const std::string before = web.get("/status");
    // A body fragment without braces that ends just before the filename's value, filled in per
    // name below.
    const std::string disk = R"("username":"bob","fs":"ext4","size":1048576,"filename":)";
    // Each body is malformed, has a missing or mistyped field, an empty name, a size that is a
    // string, fractional, zero or negative, or a file system that is not offered.
    std::vector<std::pair<std::string, std::string>> rows = {
        {"/make_key", "not json"},
        {"/make_key", R"(["bob password","bob"])"},
        {"/make_key", R"({"password":"bob password"})"},
        {"/make_key", R"({"password":1,"filename":"bob"})"},
        {"/make_key", R"({"password":"bob password","filename":""})"},
        {"/make_user", R"({"username":"","filename":"bob"})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4","size":"1048576"})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4","size":1.5})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4","size":0})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"ext4","size":-1})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"xyz","size":1048576})"},
        {"/make_disk", R"({"username":"bob","filename":"bob","fs":"vfat","size":1048576})"},
        {"/remove_user", R"({"username":"a/b"})"},
    };
    // Names with path separators, dot entries and a control character, each tried in all three
    // requests.
    for (const char* name : {"../x", "a/b", ".", "..", "a\\u0001b"}) {
        rows.emplace_back("/make_key", key_body(name));
        rows.emplace_back("/make_user", user_body("bob", name));
        rows.emplace_back("/make_disk", "{" + disk + "\"" + name + "\"}");
    }
    for (const auto& [path, body] : rows)
        EXPECT_EQ(web.post(path, body), invalid) << path << " " << body;
    // A sound body without "Content-Length" arrives empty.
    EXPECT_EQ(web.post("/make_key", key_body("bob"), {"-H", "Content-Length:"}), invalid);
    // No rejected request changed the session's lists or created a file.
    EXPECT_EQ(web.get("/status"), before);
    EXPECT_TRUE(fs::is_empty(containers));
    EXPECT_TRUE(fs::is_empty("/var/nrvvd"));
}

}  // namespace
