/*
 * Calls nrvopen's parts directly, without a session. One set of tests covers mapping entry types
 * to session types, turning handshake errors into return codes, exit-message texts, return-code
 * stepping and names, and gurl's request builder. ConfigChecks writes configuration files under a
 * per-process temporary directory, made in SetUp and removed in TearDown, and checks which key
 * check_config reports first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/client_error.h"
#include "crypto/crypto_error.h"
#include "gurl.h"
#include "nrvopen.h"
#include "session/network_error.h"
#include "session/transfer_error.h"

namespace fs = std::filesystem;
using namespace nrvopen;

namespace {

std::error_code remote(int value, const char* message, const char* category)
{
    // Wraps an err_code made from a value, message and category into an error_code; making one
    // changes the process-wide remote category, as the handshake test notes.
    return make_error_code(err_code(value, message, category));
}

}  // namespace

TEST(Opening, EntryTypeMap)
{
    // Only 4096 and 8192 map to a type; their neighbours, and the mapped values themselves, give
    // 0.
    EXPECT_EQ(session_type_of(4096), 0xFF00u);
    EXPECT_EQ(session_type_of(8192), 0xFF0Fu);
    for (const unsigned other : {0u, 1u, 4095u, 4097u, 0x3000u, 0xFF00u, 0xFF0Fu})
        EXPECT_EQ(session_type_of(other), 0u) << other;
}

TEST(Opening, HandshakeFailureMap)
{
    // The remote category is process-wide and names the last error made,
    // so each code is made right before it is judged.
    struct {
        const char* what;
        std::error_code (*make)();
        retcode expected;
    } cases[] = {
        {"local invalid password", [] { return make_error_code(crypto_error::invalid_password); },
         retcode::invalid_credentials},
        {"the daemon's invalid password", [] { return remote(529, "Invalid password", "crypto"); },
         retcode::invalid_credentials},
        {"529 of another category", [] { return remote(529, "x", "nrvctl"); }, retcode::other},
        {"user not found", [] { return remote(1029, "User not found", "database"); }, retcode::invalid_credentials},
        {"1029 of any category", [] { return remote(1029, "x", "elsewhere"); }, retcode::invalid_credentials},
        {"the daemon's first own code", [] { return remote(8192, "x", "nrvctl"); }, retcode::service_error},
        {"the daemon's last own code", [] { return remote(8212, "x", "nrvctl"); }, retcode::service_error},
        {"another crypto error", [] { return make_error_code(crypto_error::decrypt_failure); }, retcode::other},
        {"no handler", [] { return make_error_code(network_error::not_processed); }, retcode::other},
        {"transfer bad header", [] { return make_error_code(transfer_error::bad_header); }, retcode::other},
        {"nothing recorded", [] { return std::error_code(); }, retcode::other},
    };
    // Each make() runs just before handshake_failure, so the remote category still names that
    // error when it is judged.
    for (const auto& c : cases)
        EXPECT_EQ(handshake_failure(c.make()), c.expected) << c.what;
}

TEST(Opening, ExitReportForms)
{
    // The recorded error's own message is part of the expected texts of the forms that show it.
    const std::error_code recorded = make_error_code(transfer_error::not_established);
    const std::string message = recorded.message();
    struct {
        retcode code;
        std::error_code ec;
        std::string expected;
    } cases[] = {
        {retcode::success, recorded, ""},
        {retcode::other, {}, "Error: The command was not executed for another reason"},
        {retcode::other, recorded, "The command was not executed for another reason: " + message},
        {retcode::service_error, recorded, "Service error: " + message},
        {retcode::service_error, {}, "Error: Service error"},
        // Only 255 and 11 show the error; the others stay plain.
        {retcode::invalid_credentials, recorded, "Error: Invalid password or username"},
        {retcode::already_open, {}, "Error: Session is already open"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exit_report(c.code, c.ec), c.expected) << static_cast<int>(c.code);
}

TEST(Opening, ReturnCodesCycleAndUnknownText)
{
    retcode code = retcode::no_ui_package;
    // Stepping past no_ui_package gives 255, and stepping again wraps to 0.
    EXPECT_EQ(static_cast<int>(++code), 255);
    EXPECT_EQ(static_cast<int>(++code), 0);
    // A value with no name prints as "Unknown error: " followed by the number.
    EXPECT_EQ(retcode_to_string(static_cast<retcode>(13)), "Unknown error: 13");
    // print_all_codes lists each code on its own line as "number - text".
    EXPECT_NE(print_all_codes().find("\n7 - Session isn't open\n"), std::string::npos);
}

class ConfigChecks : public testing::Test {
protected:
    void SetUp() override
    {
        // The pid in the name keeps parallel runs apart; "web" is a directory and "file" a plain
        // file, for the web root cases.
        m_dir = fs::temp_directory_path() / ("nrvopen-config-" + std::to_string(::getpid()));
        fs::create_directories(m_dir / "web");
        std::ofstream(m_dir / "file") << "x";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The check's verdict on a file of these lines: "" when it passes, else
    // the configuration line it reports.
    std::string verdict(const std::string& lines, bool web)
    {
        // Reading the file must succeed; check_config returning true means the check passed,
        // otherwise key and check give the reported line.
        const std::string path = (m_dir / "nrvctl.conf").string();
        std::ofstream(path, std::ios::trunc) << lines;
        config_manager config(path);
        std::error_code ec;
        EXPECT_TRUE(config.read_all(ec)) << ec.message();
        ConfigContext out;
        std::string key;
        std::error_code check;
        if (check_config(config, web, out, key, check))
            return "";
        return config_error_line(key, check);
    }

    // A valid set of the connector's keys, with one replaced.
    std::string web_keys(const std::string& key = "", const std::string& value = "")
    {
        // Only the named key gets the given value, so web_keys("nrvface_port", "0") writes
        // nrvface_port = 0 with every other key valid.
        std::string text = "service_path = /var/lib/nrvctl\n";
        const std::pair<std::string, std::string> keys[] = {
            {"webserver_root_path", (m_dir / "web").string()},
            {"webserver_port", "8080"},
            {"nrvface_ip", "127.0.0.1"},
            {"nrvface_port", "8081"},
            {"nrvface_connection_timeout", "300"},
        };
        for (const auto& [k, v] : keys)
            text += k + " = " + (k == key ? value : v) + "\n";
        return text;
    }

    fs::path m_dir;
};

TEST_F(ConfigChecks, KeysInTableOrder)
{
    const std::string bad = "Invalid configuration: \"";
    struct {
        const char* what;
        std::string lines;
        bool web;
        std::string expected;
    } cases[] = {
        {"no service path", "container_path = /x\n", false, bad + "service_path\": Incorrect value"},
        {"service path alone", "service_path = /var/lib/nrvctl\n", false, ""},
        {"web keys unread without -w", "service_path = /s\nwebserver_port = nope\n", false, ""},
        {"all web keys", web_keys(), true, ""},
        {"empty web root", web_keys("webserver_root_path", ""), true, bad + "webserver_root_path\": Incorrect value"},
        {"missing web root", web_keys("webserver_root_path", (m_dir / "none").string()), true,
         bad + "webserver_root_path\": " + std::generic_category().message(ENOENT)},
        {"web root a file", web_keys("webserver_root_path", (m_dir / "file").string()), true,
         bad + "webserver_root_path\": " + std::generic_category().message(ENOTDIR)},
        {"web port above range", web_keys("webserver_port", "65536"), true, bad + "webserver_port\": Incorrect value"},
        {"port 0", web_keys("nrvface_port", "0"), true, ""},
        {"bad address", web_keys("nrvface_ip", "256.0.0.1"), true, bad + "nrvface_ip\": Incorrect value"},
        {"localhost", web_keys("nrvface_ip", "localhost"), true, ""},
        {"bad connector port", web_keys("nrvface_port", "port"), true, bad + "nrvface_port\": Incorrect value"},
        {"time-out with a unit", web_keys("nrvface_connection_timeout", "5s"), true,
         bad + "nrvface_connection_timeout\": Incorrect value"},
        {"negative time-out", web_keys("nrvface_connection_timeout", "-1"), true,
         bad + "nrvface_connection_timeout\": Incorrect value"},
        {"time-out beyond an int", web_keys("nrvface_connection_timeout", "2147483648"), true,
         bad + "nrvface_connection_timeout\": Incorrect value"},
        {"zero time-out", web_keys("nrvface_connection_timeout", "0"), true, ""},
        // The first failing key of the table is the one reported.
        {"address before port",
         "service_path = /s\nwebserver_root_path = " + (m_dir / "web").string() +
             "\nwebserver_port = 1\nnrvface_ip = bad\nnrvface_port = bad\nnrvface_connection_timeout = bad\n",
         true, bad + "nrvface_ip\": Incorrect value"},
    };
    // Each case writes a fresh file into the same path before it is checked.
    for (const auto& c : cases)
        EXPECT_EQ(verdict(c.lines, c.web), c.expected) << c.what;
}

TEST(Gurl, BuildRequest)
{
    // The buffer is gurl's own buffer_size, and size passes its capacity in and the written length
    // out.
    char buffer[gurl::buffer_size];
    std::size_t size = sizeof(buffer);
    gurl::build_request(buffer, &size, "/close", 8081);
    const std::string expected = "GET /close HTTP/1.1\r\n"
                                 "Host: 127.0.0.1:8081\r\n"
                                 "User-Agent: nrvopen\r\n"
                                 "Connection: keep-alive\r\n"
                                 "\r\n";
    EXPECT_EQ(std::string(buffer, size), expected);

    // Nothing happens without a buffer or a size.
    std::size_t untouched = 77;
    gurl::build_request(nullptr, &untouched, "/close", 1);
    EXPECT_EQ(untouched, 77u);
    // With a null size nothing is written; the buffer still holds "GET " from the first call.
    gurl::build_request(buffer, nullptr, "/x", 1);
    EXPECT_EQ(std::string(buffer, 4), "GET ");

    // A buffer too small keeps what fits, and says so.
    char small[16];
    std::size_t small_size = sizeof(small);
    gurl::build_request(small, &small_size, "/close", 8081);
    EXPECT_EQ(small_size, sizeof(small) - 1);
    EXPECT_EQ(std::string(small, small_size), expected.substr(0, small_size));
}
