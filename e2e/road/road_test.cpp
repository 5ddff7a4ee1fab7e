// The main road of the whole system, as its people walk it on a machine
// where it was just installed (road_machine.h): root initialises the
// workstation and starts the daemon, the administrator registers a user and
// makes her disk, the user opens her session, mounts the disk, writes on it
// and closes; the administrator registers a second user and his disk through
// the web connector's HTTP API, and he works on it; the daemon is restarted
// (with the disks unmounted, then with hers mounted, which the new daemon
// adopts), and the administrator undoes the initialisation. Over the whole run no password, typed or sent in a
// request, shows in the journal, a command line or a file.
//
// One driver, two modes: as the vm test it asserts every step (a gtest case
// per step of the road, in order; a step after a failed one is skipped);
// with --demo it also prints what each person typed and saw, the command,
// its output and its exit status, for the README demo.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "road_machine.h"
#include "session/system_iface.h"
#include "testsupport/gtest_tally.h"

namespace {

using namespace e2e;

const std::string marker = "e2e road marker: a line only alice reads back";

// --- The road ----------------------------------------------------------------

std::unique_ptr<machine> the_machine;
std::string setup_failure;
bool broken = false;
nrvtest::sandbox_process* daemon_process = nullptr;

const std::string image = std::string(nrvpath::vd_image_dir) + "/alice.vd";
const std::string disk_dir = std::string(nrvpath::vd_mount_dir) + "/alice";
const std::string admin_key_dir = "/home/nadmin";
// The checksums alice keeps beside her disk, in her home.
const std::string sums = "/home/alice/disk.sums";
const std::string bob_image = std::string(nrvpath::vd_image_dir) + "/bob.vd";

// The web connector, where the configuration puts it.
constexpr const char* face_port = "8081";
const std::string face_url = std::string("http://localhost:") + face_port;
const std::string success = "\"code\":0,\"info\":\"success\"";

// A command line as a person would type it.
std::string shown_line(const std::vector<std::string>& argv)
{
    std::string out;
    for (const std::string& a : argv) {
        const bool plain = !a.empty() && a.find_first_of(" '\"{}%\\$&;|<>*?()") == std::string::npos;
        out += (out.empty() ? "" : " ") + (plain ? a : "'" + a + "'");
    }
    return out;
}

// curl at the web connector, as the person: the body of the reply, then
// "HTTP <code>" on a line of its own. Not shown in the demo when `shown` is
// false (a poll).
tool_run face_curl(person& who, const std::vector<std::string>& args, bool shown = true)
{
    // curl itself turns the backslash-n of -w into a line break.
    std::vector<std::string> argv{"curl", "-sS", "-w", "\\nHTTP %{http_code}\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string line = shown_line(argv);
    argv[0] = "/usr/bin/curl";
    const bool was = demo;
    demo = demo && shown;
    tool_run run = the_machine->type(who, line, argv, {}, 600000);
    demo = was;
    return run;
}

tool_run face_get(person& who, const std::string& path, bool shown = true)
{
    return face_curl(who, {face_url + path}, shown);
}

// A POST whose body is `data` as curl takes it ("@file" reads a file).
tool_run face_post(person& who, const std::string& path, const std::string& data,
                   const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args{"-H", "Content-Type: application/json"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--data-binary", data, face_url + path});
    return face_curl(who, args);
}

// What runs and what the journal heard last, for a step that failed.
std::string machine_state()
{
    nrvtest::sandbox_process& ps = the_machine->sandbox().start(
        {"/bin/sh", "-c", "ps -o pid,ppid,sid,user,stat,comm --ppid 2 -N; ls -la /run/nrvuibs-standin"});
    ps.wait(30000);
    std::string out = ps.out() + ps.err();
    const auto entries = the_machine->sandbox().journal().entries();
    for (std::size_t i = entries.size() > 20 ? entries.size() - 20 : 0; i < entries.size(); ++i) {
        const auto& f = entries[i].fields;
        const auto id = f.find("SYSLOG_IDENTIFIER");
        const auto message = f.find("MESSAGE");
        out += (id != f.end() ? id->second : "?") + ": " + (message != f.end() ? message->second : "") + "\n";
    }
    return out;
}

// A file only its owner reads, made before a byte is in it.
void write_secret_file(const std::string& path, const std::string& text, const person& owner)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool owned = ::fchown(fd, owner.uid, owner.gid) == 0;
    ::close(fd);
    ASSERT_TRUE(written && owned) << path;
}

class Road : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        try {
            the_machine = std::make_unique<machine>();
        } catch (const std::exception& e) {
            setup_failure = e.what();
        }
    }
    static void TearDownTestSuite() { the_machine.reset(); }

    void SetUp() override
    {
        if (!the_machine)
            FAIL() << "the machine could not be set up: " << setup_failure;
        if (broken)
            GTEST_SKIP() << "an earlier step of the road failed";
        if (demo) {
            std::printf("\n=== %s\n", testing::UnitTest::GetInstance()->current_test_info()->name());
            std::fflush(stdout);
        }
    }
    void TearDown() override
    {
        if (HasFailure())
            broken = true;
    }

    machine& m() { return *the_machine; }

    static void expect_ran(const tool_run& r, int status, const std::string& text)
    {
        EXPECT_EQ(r.status, status) << r.transcript;
        EXPECT_TRUE(r.script_done) << "a prompt never came:\n" << r.transcript;
        EXPECT_TRUE(contains(r.transcript, text)) << "no \"" << text << "\" in:\n" << r.transcript;
    }
};

// 1. Root initialises the workstation and starts the daemon.
TEST_F(Road, Step01_RootInitialisesAndStartsTheDaemon)
{
    person& admin = m().admin();
    const tool_run init =
        m().type(m().root(), "nrvinit --init -u nadmin -r 1", {"/usr/bin/nrvinit", "--init", "-u", "nadmin", "-r", "1"},
                 {{"Enter admin password: ", admin.password + "\n"}, {"Confirm password: ", admin.password + "\n"}});
    expect_ran(init, 0, "Initialization successful");

    const tool_run show = m().type(m().root(), "nrvinit -s", {"/usr/bin/nrvinit", "-s"});
    EXPECT_EQ(show.status, 0) << show.transcript;
    EXPECT_EQ(std::count(show.out.begin(), show.out.end(), '\n'), 5) << show.out;

    // Secrets at rest: the service's two files are root's alone; the
    // administrator's bus policy is for every reader.
    EXPECT_EQ(mode_of(std::string(service_dir) + "/service.bin"), 0600);
    EXPECT_EQ(mode_of(std::string(service_dir) + "/database.bin"), 0600);
    const std::string policy = std::string(nrvpath::dbus_policy_dir) + "/ru.corvane.nadmin.conf";
    EXPECT_EQ(mode_of(policy), 0644);
    machine::note("service.bin and database.bin are 0600, " + policy + " is 0644");

    // "The system is then restarted": the bus rereads its policy, the
    // daemon starts.
    m().sandbox().reload_bus();
    daemon_process = m().start_daemon();
    ASSERT_NE(daemon_process, nullptr) << "the daemon does not serve";
    EXPECT_TRUE(exists(nrvpath::pid_file));
    machine::note(std::string("the daemon serves as ") + server_name + "; its pid file is " + nrvpath::pid_file);
}

// 2. The administrator registers alice from a key container and makes her
// disk.
TEST_F(Road, Step02_AdministratorRegistersAliceAndMakesHerDisk)
{
    person& admin = m().admin();
    person& alice = m().alice();
    expect_ran(m().open(admin, admin.password), 0, "Success");

    const std::string container = admin_key_dir + "/alice.key";
    const tool_run key =
        m().type(admin, "nrvkey -f " + container, {"/usr/bin/nrvkey", "-f", container},
                 {{"Enter password: ", alice.password + "\n"}, {"Confirm password: ", alice.password + "\n"}});
    expect_ran(key, 0, "Success");
    EXPECT_TRUE(contains(key.transcript, "Container saved to: " + container)) << key.transcript;
    EXPECT_EQ(mode_of(container), 0600);

    const tool_run add =
        m().type(admin, "nrvmkuser -u alice -f " + container, {"/usr/bin/nrvmkuser", "-u", "alice", "-f", container});
    expect_ran(add, 0, "Success");
    EXPECT_FALSE(exists(container)) << "the daemon keeps no container it has registered";
    EXPECT_TRUE(fs::is_directory(disk_dir));
    // A save moved the previous database aside: as secret as the database.
    EXPECT_EQ(mode_of(std::string(service_dir) + "/database.bin.back"), 0600);
    // alice's bus policy, which the daemon wrote, taken by the bus.
    m().sandbox().reload_bus();

    const tool_run disk =
        m().type(admin, "nrvmkdisk -u alice -n alice.vd -t ext4 -s 64M",
                 {"/usr/bin/nrvmkdisk", "-u", "alice", "-n", "alice.vd", "-t", "ext4", "-s", "64M"}, {}, 600000);
    expect_ran(disk, 0, "Success");
    EXPECT_EQ(mode_of(image), 0600);
    EXPECT_EQ(owner_of(image), 0u);
    machine::note(image + " is 0600 and root's");

    const tool_run status = m().type(admin, "nrvstatus", {"/usr/bin/nrvstatus"});
    EXPECT_EQ(status.status, 0) << status.transcript;
    for (const char* text : {"nadmin", "alice", "64.00 Mb", "Created"})
        EXPECT_TRUE(contains(status.out, text)) << "no \"" << text << "\" in:\n" << status.out;
}

// 3. alice opens her session and works on her disk; what she may not do is
// refused, and so is a stranger's raw request.
TEST_F(Road, Step03_AliceMountsAndWritesHerDisk)
{
    person& alice = m().alice();
    const tool_run wrong = m().open(alice, "not alice's password");
    EXPECT_EQ(wrong.status, 5) << wrong.transcript;
    EXPECT_FALSE(m().proxy_runs(alice));

    expect_ran(m().open(alice, alice.password), 0, "Success");
    expect_ran(m().type(alice, "nrvmount", {"/usr/bin/nrvmount"}, {}, 300000), 0, "Success");
    const nrvtest::vm::mount_entry mounted = nrvtest::vm::mount_at(disk_dir);
    EXPECT_FALSE(mounted.source.empty()) << "nothing is mounted on " << disk_dir;
    for (const char* option : {"nosuid", "nodev"})
        EXPECT_TRUE(contains(mounted.options, option)) << mounted.options;
    EXPECT_EQ(owner_of(disk_dir), alice.uid);
    EXPECT_EQ(mode_of(disk_dir), 0700);
    machine::note(disk_dir + " is mounted from " + mounted.source + " (" + mounted.options + "), alice's, 0700");

    const tool_run write = m().shell(
        alice, "cd " + disk_dir + " && yes '" + marker +
                   "' 2>/dev/null | head -n 20000 > notes.txt && head -c 3145728 /dev/urandom > random.bin && "
                   "sha256sum notes.txt random.bin > " +
                   sums + " && ls -l");
    EXPECT_EQ(write.status, 0) << write.transcript;

    const tool_run status = m().type(alice, "nrvstatus", {"/usr/bin/nrvstatus"});
    EXPECT_EQ(status.status, 0) << status.transcript;
    for (const char* text : {"User's session is open", "Mounted"})
        EXPECT_TRUE(contains(status.out, text)) << "no \"" << text << "\" in:\n" << status.out;

    // A user registers nobody: the proxy of a user's session refuses.
    const std::string stray = "/home/alice/bob.key";
    EXPECT_EQ(m().shell(alice, "echo 'not a container' > " + stray).status, 0);
    const tool_run add =
        m().type(alice, "nrvmkuser -u bob -f " + stray, {"/usr/bin/nrvmkuser", "-u", "bob", "-f", stray});
    EXPECT_EQ(add.status, 255) << add.transcript;
    EXPECT_TRUE(exists(stray)) << "the file went to the daemon";
    EXPECT_FALSE(fs::exists(std::string(nrvpath::vd_mount_dir) + "/bob")) << "bob was registered";

    // An account with no session sends the daemon a raw Deinit, a frame
    // in the form the bus method takes. The bus lets every user call the
    // daemon, which checks each caller itself: a call it does not serve is
    // left to the bus library's standard error, and the workstation stays
    // initialised.
    const auto raw = dbus_iface::system::applied::deinit();
    const tool_run deinit =
        m().type(m().bob(), "dbus-send --system --print-reply --dest=ru.corvane.server ... Deinit array:byte:0,0,0,0",
                 {"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=" + std::string(server_name), raw.path(),
                  raw.interface() + "." + raw.method(), "array:byte:0,0,0,0"});
    EXPECT_NE(deinit.status, 0) << deinit.transcript;
    EXPECT_TRUE(contains(deinit.transcript, "Error")) << deinit.transcript;
    EXPECT_TRUE(exists(std::string(service_dir) + "/service.bin"));
    EXPECT_TRUE(exists(std::string(service_dir) + "/database.bin"));
    EXPECT_TRUE(daemon_process != nullptr && daemon_process->running());
}

// 4. Unmounted, the image holds only the driver's ciphertext; mounted again,
// every file reads back.
TEST_F(Road, Step04_TheImageHoldsOnlyCiphertext)
{
    person& alice = m().alice();
    expect_ran(m().type(alice, "nrvmount -u", {"/usr/bin/nrvmount", "-u"}, {}, 300000), 0, "Success");
    ASSERT_TRUE(nrvtest::vm::mount_at(disk_dir).source.empty());

    // The scan itself finds a plain ext4 file system.
    const std::string plain = "/tmp/plain-ext4.img";
    {
        std::ofstream(plain).close();
        fs::resize_file(plain, 4 << 20);
    }
    ASSERT_EQ(m().sandbox().start({"/sbin/mkfs.ext4", "-q", "-F", plain}).wait(120000), 0);
    ASSERT_TRUE(has_ext_superblock(read_file(plain)));
    fs::remove(plain);

    const std::string bytes = read_file(image);
    ASSERT_GE(bytes.size(), std::size_t{64} << 20);
    EXPECT_FALSE(contains(bytes, marker)) << "the image holds alice's text in the clear";
    EXPECT_FALSE(has_ext_superblock(bytes)) << "the image holds a plain ext4 superblock";
    machine::note(image + ": no copy of the marker line, no ext4 superblock");

    expect_ran(m().type(alice, "nrvmount", {"/usr/bin/nrvmount"}, {}, 300000), 0, "Success");
    const tool_run check = m().shell(alice, "cd " + disk_dir + " && sha256sum -c " + sums);
    EXPECT_EQ(check.status, 0) << check.transcript;
    EXPECT_TRUE(contains(check.transcript, "random.bin: OK")) << check.transcript;
}

// 5. alice closes her session with the disk mounted: the daemon releases
// it.
TEST_F(Road, Step05_AliceClosesWithTheDiskMounted)
{
    person& alice = m().alice();
    expect_ran(m().type(alice, "nrvclose", {"/usr/bin/nrvclose"}, {}, 300000), 0, "Success");
    EXPECT_TRUE(released()) << "left behind: " << leftovers();
    EXPECT_TRUE(m().proxy_gone(alice));
    machine::note("no krtcc or loop device, nothing mounted under /nrv");

    const tool_run status = m().type(alice, "nrvstatus", {"/usr/bin/nrvstatus"});
    EXPECT_EQ(status.status, 2) << status.transcript;
    EXPECT_TRUE(contains(status.err, "Error: Session isn't open")) << status.transcript;
}

// 6. The administrator's road through the web connector: nrvopen -w starts
// it and the panel, and every change goes through its HTTP API. bob is
// registered from a container that "/make_key" made with his password, gets
// his disk, and works on it in his own session.
TEST_F(Road, Step06_TheAdministratorWorksThroughTheWebConnector)
{
    person& admin = m().admin();
    person& alice = m().alice();
    person& bob = m().bob();
    expect_ran(m().type(admin, "nrvclose", {"/usr/bin/nrvclose"}), 0, "Success");
    EXPECT_TRUE(m().proxy_gone(admin));

    const tool_run open =
        m().type(admin, "nrvopen -w", {"/usr/bin/nrvopen", "-w"}, {{"Enter password: ", admin.password + "\n"}});
    expect_ran(open, 0, "Success");
    // Quiet: nothing of the connector's reaches the terminal.
    EXPECT_FALSE(contains(open.transcript, "Server run on port")) << open.transcript;
    tool_run served;
    ASSERT_TRUE(wait_until([&] { return (served = face_get(admin, "/", false)).status == 0; }, 60000))
        << "the connector never served: " << served.transcript;
    ASSERT_TRUE(wait_until([] { return exists(panel_record); }, 30000)) << "the panel was never started:\n"
                                                                        << machine_state();
    const std::string seen = read_file(panel_record);
    EXPECT_EQ(seen, "arguments: 0\n"
                    "NRV_FACE_PORT=:" +
                        std::string(face_port) +
                        "\n"
                        "NRV_FACE_URL=http://localhost\n"
                        "NRV_WEBSERVER_PORT=:8080\n"
                        "NRV_WEB_ROOT=/usr/share/nrvuibs\n");
    machine::note("the panel's stand-in was started; " + std::string(panel_record) + " holds:\n" +
                  seen.substr(0, seen.find_last_not_of('\n') + 1));

    const tool_run web = m().type(admin, "nrvstatus --check-web", {"/usr/bin/nrvstatus", "--check-web"});
    EXPECT_EQ(web.status, 0) << web.transcript;
    EXPECT_TRUE(contains(web.out, "nrvface listening on localhost port " + std::string(face_port))) << web.transcript;

    // bob's password travels in a request body: a file of the
    // administrator's, 0600, named on curl's command line, deleted at once.
    const std::string body = admin.home + "/make_key.json";
    write_secret_file(body, "{\"filename\":\"bob\",\"password\":\"" + bob.password + "\"}", admin);
    machine::note("the administrator writes bob's password into " + body + " (0600) for the request body");
    const tool_run key = face_post(admin, "/make_key", "@" + body);
    const tool_run removed = m().shell(admin, "rm " + body);
    EXPECT_EQ(removed.status, 0) << removed.transcript;
    EXPECT_TRUE(contains(key.out, success)) << key.transcript;
    const std::string container = admin.home + "/containers/bob.cc";
    EXPECT_EQ(mode_of(container), 0600);

    const tool_run containers = face_get(admin, "/container_list");
    EXPECT_TRUE(contains(containers.out, "bob")) << containers.transcript;

    // What the administrator alone may do: alice's request is closed
    // unanswered, and a page of another site is refused; neither ends the
    // session or changes anything.
    const tool_run stranger = face_get(alice, "/close");
    // curl's "empty reply" or "connection reset": either way not a byte.
    EXPECT_TRUE(stranger.status == 52 || stranger.status == 56) << stranger.transcript;
    EXPECT_TRUE(contains(stranger.out, "HTTP 000")) << stranger.transcript;
    const tool_run foreign = face_post(admin, "/make_user", "{\"username\":\"bob\",\"filename\":\"bob\"}",
                                       {"-H", "Origin: http://elsewhere.example"});
    EXPECT_TRUE(contains(foreign.out, "HTTP 400")) << foreign.transcript;
    EXPECT_TRUE(exists(container)) << "the refused request registered bob";
    EXPECT_FALSE(fs::exists(std::string(nrvpath::vd_mount_dir) + "/bob"));

    const tool_run user = face_post(admin, "/make_user", "{\"username\":\"bob\",\"filename\":\"bob\"}");
    EXPECT_TRUE(contains(user.out, success)) << user.transcript;
    EXPECT_FALSE(exists(container)) << "the daemon keeps no container it has registered";
    EXPECT_TRUE(fs::is_directory(std::string(nrvpath::vd_mount_dir) + "/bob"));
    m().sandbox().reload_bus();

    const tool_run disk = face_post(
        admin, "/make_disk",
        "{\"username\":\"bob\",\"filename\":\"bob\",\"fs\":\"ext4\",\"size\":" + std::to_string(64 << 20) + "}");
    EXPECT_TRUE(contains(disk.out, success)) << disk.transcript;
    EXPECT_EQ(mode_of(bob_image), 0600);
    EXPECT_EQ(owner_of(bob_image), 0u);

    const tool_run status = face_get(admin, "/status");
    for (const std::string& text : {std::string("\"alice\""), std::string("\"bob\""), image, bob_image})
        EXPECT_TRUE(contains(status.out, text)) << "no " << text << " in:\n" << status.transcript;
    const tool_run disks = face_get(admin, "/disk_list");
    // The images of the disk directory, by name.
    for (const char* text : {"\"diskList\":[", "\"alice\"", "\"bob\""})
        EXPECT_TRUE(contains(disks.out, text)) << "no " << text << " in:\n" << disks.transcript;

    // bob, with the password the administrator gave "/make_key".
    expect_ran(m().open(bob, bob.password), 0, "Success");
    expect_ran(m().type(bob, "nrvmount", {"/usr/bin/nrvmount"}, {}, 300000), 0, "Success");
    const std::string bob_dir = std::string(nrvpath::vd_mount_dir) + "/bob";
    EXPECT_EQ(owner_of(bob_dir), bob.uid);
    const tool_run work = m().shell(bob, "cd " + bob_dir + " && echo 'bob was here' > hello.txt && cat hello.txt");
    EXPECT_EQ(work.status, 0) << work.transcript;
    EXPECT_TRUE(contains(work.out, "bob was here")) << work.transcript;
    expect_ran(m().type(bob, "nrvclose", {"/usr/bin/nrvclose"}, {}, 300000), 0, "Success");
    EXPECT_TRUE(m().proxy_gone(bob));
    EXPECT_TRUE(released()) << "left behind: " << leftovers();
}

// 7. The administrator's nrvclose ends the web connector through the proxy's
// "/close": its port is closed after it.
TEST_F(Road, Step07_TheAdministratorsCloseEndsTheWebConnector)
{
    person& admin = m().admin();
    expect_ran(m().type(admin, "nrvclose", {"/usr/bin/nrvclose"}), 0, "Success");
    EXPECT_TRUE(m().proxy_gone(admin));
    EXPECT_TRUE(wait_until([&] { return face_get(admin, "/", false).status == 7; }, 30000))
        << "the connector's port is still open";
    const tool_run closed = face_get(admin, "/");
    EXPECT_EQ(closed.status, 7) << "curl's refused connection: " << closed.transcript;
    EXPECT_TRUE(released()) << "left behind: " << leftovers();
}

// 8. The daemon restarted keeps its database.
TEST_F(Road, Step08_ARestartKeepsTheDatabase)
{
    person& admin = m().admin();
    person& alice = m().alice();
    ASSERT_NE(daemon_process, nullptr);
    if (demo)
        std::printf("\nroot# kill -TERM $(cat %s)\n", nrvpath::pid_file);
    ASSERT_TRUE(daemon_process->signal(SIGTERM));
    EXPECT_EQ(daemon_process->wait(60000), 0);
    EXPECT_FALSE(exists(nrvpath::pid_file));
    // Its Shutdown ended the administrator's proxy.
    EXPECT_TRUE(m().proxy_gone(admin));

    daemon_process = m().start_daemon();
    ASSERT_NE(daemon_process, nullptr) << "the daemon does not serve again";
    expect_ran(m().open(admin, admin.password), 0, "Success");
    const tool_run status = m().type(admin, "nrvstatus", {"/usr/bin/nrvstatus"});
    EXPECT_EQ(status.status, 0) << status.transcript;
    for (const char* text : {"nadmin", "alice", "bob", "64.00 Mb", "Unmounted"})
        EXPECT_TRUE(contains(status.out, text)) << "no \"" << text << "\" in:\n" << status.out;
    std::size_t unmounted = 0;
    for (std::size_t at = 0; (at = status.out.find("Unmounted", at)) != std::string::npos; ++at)
        ++unmounted;
    EXPECT_GE(unmounted, 2u) << "both disks, unmounted:\n" << status.out;

    expect_ran(m().open(alice, alice.password), 0, "Success");
    expect_ran(m().type(alice, "nrvmount", {"/usr/bin/nrvmount"}, {}, 300000), 0, "Success");
    const tool_run check = m().shell(alice, "cd " + disk_dir + " && sha256sum -c " + sums);
    EXPECT_EQ(check.status, 0) << check.transcript;
}

// 9. A restart while the disk is mounted: the stop ends the proxies and
// leaves the devices; the new daemon finds the disk mounted and adopts it:
// alice's nrvstatus says "Mounted", a second nrvmount is refused; then a
// daemon killed outright takes her proxy with it and the next one adopts
// the disk again; her nrvclose releases the disk as it would one this
// daemon mounted.
TEST_F(Road, Step09_ARestartWithTheDiskMounted)
{
    person& admin = m().admin();
    person& alice = m().alice();
    ASSERT_NE(daemon_process, nullptr);
    if (demo)
        std::printf("\nroot# kill -TERM $(cat %s)\n", nrvpath::pid_file);
    ASSERT_TRUE(daemon_process->signal(SIGTERM));
    EXPECT_EQ(daemon_process->wait(60000), 0);
    EXPECT_TRUE(m().proxy_gone(alice));
    EXPECT_TRUE(m().proxy_gone(admin));
    EXPECT_FALSE(nrvtest::vm::mount_at(disk_dir).source.empty()) << "the stop took the mount away";

    daemon_process = m().start_daemon();
    ASSERT_NE(daemon_process, nullptr) << "the daemon does not serve again";
    expect_ran(m().open(alice, alice.password), 0, "Success");
    const tool_run status = m().type(alice, "nrvstatus", {"/usr/bin/nrvstatus"});
    EXPECT_EQ(status.status, 0) << status.transcript;
    EXPECT_TRUE(contains(status.out, "Mounted") && !contains(status.out, "Unmounted")) << status.out;
    const tool_run again = m().type(alice, "nrvmount", {"/usr/bin/nrvmount"}, {}, 300000);
    EXPECT_EQ(again.status, 4) << again.transcript;
    EXPECT_TRUE(contains(again.transcript, "Service error: Disc is already mounted")) << again.transcript;
    EXPECT_EQ(mounts_under_nrv(), std::vector<std::string>{disk_dir});
    EXPECT_EQ(nrvtest::vm::loops_over(image).size(), 1u);
    const tool_run check = m().shell(alice, "cd " + disk_dir + " && sha256sum -c " + sums);
    EXPECT_EQ(check.status, 0) << check.transcript;

    // A daemon killed outright sends no "Shutdown": alice's proxy sees its
    // name go and ends within seconds, her next nrvopen works at once, and
    // the next daemon adopts the disk again.
    if (demo)
        std::printf("\nroot# kill -KILL $(cat %s)\n", nrvpath::pid_file);
    ASSERT_TRUE(daemon_process->signal(SIGKILL));
    EXPECT_NE(daemon_process->wait(60000), nrvtest::sandbox_process::still_running);
    EXPECT_TRUE(m().proxy_gone(alice, 5000)) << "the proxy outlived its daemon";
    daemon_process = m().start_daemon();
    ASSERT_NE(daemon_process, nullptr) << "the daemon does not serve again";
    expect_ran(m().open(alice, alice.password), 0, "Success");
    const tool_run adopted = m().type(alice, "nrvstatus", {"/usr/bin/nrvstatus"});
    EXPECT_EQ(adopted.status, 0) << adopted.transcript;
    EXPECT_TRUE(contains(adopted.out, "Mounted") && !contains(adopted.out, "Unmounted")) << adopted.out;
    EXPECT_EQ(nrvtest::vm::loops_over(image).size(), 1u);

    expect_ran(m().type(alice, "nrvclose", {"/usr/bin/nrvclose"}, {}, 300000), 0, "Success");
    EXPECT_TRUE(m().proxy_gone(alice));
    EXPECT_TRUE(released()) << "left behind: " << leftovers();
}

// 10. The administrator undoes the initialisation.
TEST_F(Road, Step10_TheAdministratorDeinitialises)
{
    person& admin = m().admin();
    expect_ran(m().open(admin, admin.password), 0, "Success");
    const tool_run deinit = m().type(admin, "nrvinit --deinit", {"/usr/bin/nrvinit", "--deinit"}, {{"? [y|N]: ", "y"}});
    expect_ran(deinit, 0, "Deinitialization successful");
    EXPECT_FALSE(exists(std::string(service_dir) + "/service.bin"));
    EXPECT_FALSE(exists(std::string(service_dir) + "/database.bin"));
    ASSERT_NE(daemon_process, nullptr);
    EXPECT_NE(daemon_process->wait(60000), nrvtest::sandbox_process::still_running) << "the daemon still runs";
    daemon_process = nullptr;
    EXPECT_TRUE(wait_until([] { return !exists(nrvpath::pid_file); }, 10000));
    EXPECT_TRUE(m().proxy_gone(admin));
    // The bus policies are the bus's business: they stay.
    for (const char* file : {"ru.corvane.nadmin.conf", "ru.corvane.alice.conf", "ru.corvane.bob.conf"})
        EXPECT_TRUE(exists(std::string(nrvpath::dbus_policy_dir) + "/" + file)) << file;
    EXPECT_TRUE(released()) << "left behind: " << leftovers();
}

// The run as a whole: no typed password in the journal, in a command line
// or in a file written outside the service's directory.
TEST_F(Road, Step11_NoPasswordLeaked)
{
    std::vector<std::pair<std::string, std::string>> secrets;
    for (const person* p : {&m().admin(), &m().alice(), &m().bob()})
        for (const std::string& form : forms_of(p->password))
            secrets.emplace_back(p->login, form);

    const auto entries = m().sandbox().journal().entries();
    EXPECT_FALSE(entries.empty()) << "the journal caught nothing";
    for (const auto& entry : entries)
        for (const auto& [name, value] : entry.fields)
            for (const auto& [login, secret] : secrets)
                EXPECT_FALSE(contains(value, secret)) << login << "'s password in the journal's field " << name;

    EXPECT_GT(m().watch().samples(), 10u);
    for (const std::string& hit : m().watch().hits())
        ADD_FAILURE() << "a password in a command line: process " << hit;

    // Everything the run wrote lies in the sandbox's scratch: the upper
    // layers of its overlays and its own "/run" (its "root" is the merged
    // view of the whole machine, not walked). The service's directory in
    // the upper layer of "/" is the service's business.
    const std::string view = m().sandbox().written_view();
    const std::string skipped = view + "/layer/0/upper" + service_dir;
    unsigned files = 0;
    std::vector<std::string> unreadable;
    std::error_code ec;
    std::vector<std::string> tops{view + "/run"};
    for (const auto& layer : fs::directory_iterator(view + "/layer", ec))
        tops.push_back(layer.path().string() + "/upper");
    for (const std::string& top : tops) {
        for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string path = it->path().string();
            if (path.rfind(skipped, 0) == 0 || !it->is_regular_file(ec))
                continue;
            const std::string inside = path.substr(view.size());
            std::string bytes;
            if (!read_whole(path, bytes)) {
                unreadable.push_back(inside + ": " + std::strerror(errno));
                continue;
            }
            ++files;
            for (const auto& [login, secret] : secrets)
                EXPECT_FALSE(contains(bytes, secret)) << login << "'s password in " << inside;
        }
        EXPECT_FALSE(ec) << top << ": " << ec.message();
        ec.clear();
    }
    for (const std::string& u : unreadable)
        ADD_FAILURE() << "cannot read " << u;
    EXPECT_GT(files, 10u) << "the scan saw nothing of what the run wrote";
    machine::note("no password, typed or sent, in " + std::to_string(entries.size()) + " journal entries, " +
                  std::to_string(m().watch().samples()) + " samples of every command line, " + std::to_string(files) +
                  " files written");
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--demo")
            demo = true;
        else
            args.push_back(argv[i]);
    }
    if (demo)
        args.push_back(const_cast<char*>("--gtest_brief=1"));
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    testing::InitGoogleTest(&count, args.data());
    testing::UnitTest::GetInstance()->listeners().Append(new nrvtest::tally_listener);
    return RUN_ALL_TESTS();
}
