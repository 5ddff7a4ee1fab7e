/*
 * Unit-tests nrvinit's library functions in-process: the return-code table and how it steps from
 * one code to the next, how a deinit reply and error code map to a return code and printed
 * messages, the keyboard seed collector driven by scripted key sources, reading an administrator
 * container file, and creating the base directory. Printed output is checked by starting gtest's
 * stdout and stderr capture before each call and reading it back once after. The container test
 * builds its own daemon-side keys and a temporary directory of files, and removes that directory
 * when it reaches its end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "client/client_error.h"
#include "client/key_helper.h"
#include "crypto/asymmetric_encryptor.h"
#include "crypto/crypto_factory.h"
#include "crypto/crypto_service.h"
#include "crypto/init_vector.h"
#include "crypto/randomizer.h"
#include "database/crypto_manager.h"
#include "database/datastore.h"
#include "nrvinit.h"
#include "session/network_error.h"

using nrvinit::retcode;
using testing::HasSubstr;

TEST(ReturnCodes, TableCycleAndHelp)
{
    EXPECT_EQ(nrvinit::retcode_to_string(retcode::biological_failure),
              "Biological generator failure. Please, try again");
    // A value past the table's last numbered code prints the number itself in the fallback text.
    EXPECT_EQ(nrvinit::retcode_to_string(static_cast<retcode>(27)), "Unknown error: 27");
    retcode code = retcode::success;
    int steps = 0;
    do {
        // Each increment moves to the next code. Exactly 28 steps must lead back to success, which
        // matches the help's codes 0 through 26 plus 255.
        ++code;
        ++steps;
    } while (code != retcode::success);
    EXPECT_EQ(steps, 28);
    code = retcode::service_error;
    // After the last numbered code the increment jumps to other (255). A value outside the table
    // lands there too, as the 100 case shows.
    EXPECT_EQ(++code, retcode::other);
    code = static_cast<retcode>(100);
    EXPECT_EQ(++code, retcode::other);

    const std::string help = nrvinit::print_all_codes();
    EXPECT_THAT(help, testing::StartsWith("Return codes: \n0 - Success\n1 - Invalid option\n"));
    EXPECT_THAT(help, testing::EndsWith("\n26 - Service error\n255 - The command was not executed for another reason"));
}

TEST(Deinit, ReplyTable)
{
    // The remote error record is built with the message "Deinit refused", which the expected
    // output prints after "Service error: ".
    const std::error_code remote = make_error_code(err_code(8200, "Deinit refused", "nrvctl"));
    struct {
        const char* name;
        remote::reply answer;
        std::error_code ec;
        retcode code;
        const char* out;
        // A null expected error means only the fixed prefix is compared, because the rest of the
        // line is the network error's own message.
        const char* err;
    } cases[] = {
        {"empty answer",
         {reply_status(255), {}},
         {},
         retcode::other,
         "",
         "Error: The command was not executed for another reason\n"},
        {"bare failure",
         {reply_status(255), {}},
         {},
         retcode::other,
         "",
         "Error: The command was not executed for another reason\n"},
        {"error record",
         {reply_status(255), {}},
         remote,
         retcode::service_error,
         "",
         "Service error: Deinit refused\n"},
        {"no handler",
         {reply_status(255), {}},
         make_error_code(network_error::not_processed),
         retcode::other,
         "",
         nullptr},
        {"success", {reply_status(0), {}}, {}, retcode::success, "Deinitialization successful\n", ""},
    };
    // Capture starts anew for each case, so every case's output is compared on its own.
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(nrvinit::deinit_outcome(c.answer, c.ec), c.code) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.err != nullptr)
            EXPECT_EQ(err, c.err) << c.name;
        else
            EXPECT_THAT(err, testing::StartsWith("The command was not executed for another reason: ")) << c.name;
    }
}

namespace {

// Copies every shown character, at a steady but uneven pace.
class copying_keys : public randgen::key_source {
public:
    void begin() override {}
    void show(wchar_t c) override { m_last = c; }
    // The key returned is always the last shown character, so every key matches the prompt. The
    // clock advances by 1000 plus (count·7919 mod 997): 1000 for the first key, then 1000+940 =
    // 1940 for the second.
    wint_t read_key() override
    {
        m_time += 1000 + (m_keys++ * 7919 % 997);
        return static_cast<wint_t>(m_last);
    }
    void end() override {}
    std::uint64_t now() const { return m_time; }

private:
    wchar_t m_last = 0;
    std::size_t m_keys = 0;
    // This is the starting clock value, read by the collector through now() as its time source.
    std::uint64_t m_time = 1'700'000'000'000'000;
};

}  // namespace

TEST(KeyboardSeed, SameRecordingSameSeedButNeverTheSameKeys)
{
    std::vector<std::vector<unsigned char>> seeds;
    // Each run uses a fresh key source, so both runs replay identical keys and identical timings.
    for (int run = 0; run < 2; ++run) {
        copying_keys keys;
        testing::internal::CaptureStdout();
        // The collector gets the key source and a clock callback that reads the same simulated
        // time the key source advances.
        seeds.push_back(nrvinit::get_bio_random({&keys, [&] { return keys.now(); }}));
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("enter the characters that appear"));
        ASSERT_FALSE(seeds.back().empty());
    }
    // The timings are the recording's, so the seeds agree; the keys drawn
    // from factories seeded with them must not.
    EXPECT_EQ(seeds[0], seeds[1]);
    // Each seed initializes its own factory and randomizer. Their 32 drawn bytes must differ even
    // though the seeds are equal.
    std::vector<std::vector<unsigned char>> drawn;
    for (const auto& seed : seeds) {
        crypto_factory factory;
        ASSERT_TRUE(factory.initialize(seed));
        Randomizer random;
        std::error_code ec;
        ASSERT_TRUE(random.initialize(factory, ec));
        std::vector<unsigned char> bytes(32);
        ASSERT_TRUE(random.random(bytes.data(), bytes.size(), ec));
        drawn.push_back(bytes);
    }
    EXPECT_NE(drawn[0], drawn[1]);
}

TEST(KeyboardSeed, FailurePrintsCode12AndGivesNothing)
{
    struct silent : randgen::key_source {
        void begin() override {}
        void show(wchar_t) override {}
        // WEOF on the very first read ends the input at once.
        wint_t read_key() override { return WEOF; }
        void end() override {}
    } keys;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(nrvinit::get_bio_random({&keys, [] { return std::uint64_t{0}; }}).empty());
    // The prompt text is discarded; only standard error is compared.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Biological generator failure. Please, try again\n");
}

TEST(AdminContainer, PackedAndBareFilesGiveTheKeyPairContainer)
{
    crypto_factory factory;
    // The daemon-side manager imports a service container under the password "service", so it
    // holds the key pair whose public key the builder seals to.
    ASSERT_TRUE(factory.initialize(util::get_init_vector()));
    DatabaseCryptoManager daemon;
    std::error_code ec;
    ASSERT_TRUE(daemon.initialize(factory, ec));
    crypto_service service;
    ASSERT_TRUE(service.initialize(factory, ec));
    const auto service_container = service.export_container(L"service", ec);
    ASSERT_TRUE(daemon.import_container(L"service", service_container, ec)) << ec.message();
    const auto public_key = daemon.get_public_key(ec);
    ASSERT_FALSE(public_key.empty()) << ec.message();

    // Builds an owner container sealed for the daemon's public key.
    const auto packed = key_helper::make_container(L"owner", public_key, ec);
    ASSERT_FALSE(packed.empty()) << ec.message();

    // The daemon opens what the builder sealed for it.
    asymmetric_encryptor cipher = daemon.get_cipher();
    ASSERT_TRUE(cipher.initialize(daemon.get_factory(), ec));
    Container::Datastore store;
    // Unpacking with the daemon's cipher must succeed and yield 32 bytes of key material.
    ASSERT_TRUE(store.unpack(cipher, packed, ec)) << ec.message();
    EXPECT_EQ(store.keystore.key_material.size(), 32u);

    char pattern[] = "/tmp/nrvinit-container-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // Writes the bytes to a named file in the temporary directory and returns that file's path.
    const auto write = [&](const std::string& name, const std::vector<unsigned char>& bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return dir + "/" + name;
    };
    const auto bare = service.export_container(L"owner", ec);
    // A packed file yields its inner service key container, while a bare exported container comes
    // back byte for byte.
    EXPECT_EQ(nrvinit::read_admin_container(write("packed", packed), ec), store.service.key_container);
    EXPECT_EQ(nrvinit::read_admin_container(write("bare", bare), ec), bare);
    EXPECT_FALSE(ec);
    // A missing file returns an empty result and sets no_such_file_or_directory.
    EXPECT_TRUE(nrvinit::read_admin_container(dir + "/missing", ec).empty());
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
    // Nothing but a regular file of a container's size is opened: refused
    // at once, without waiting on a FIFO or reading a device.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir + "/directory");
    // The link points at a valid bare container, so its refusal comes from the link itself and not
    // from its target.
    std::filesystem::create_symlink(dir + "/bare", dir + "/link");
    const struct {
        std::string path;
        std::errc error;
    } refused[] = {
        {dir + "/fifo", std::errc::invalid_argument},
        {"/dev/zero", std::errc::invalid_argument},
        {dir + "/directory", std::errc::invalid_argument},
        {write("empty", {}), std::errc::invalid_argument},
        {write("large", std::vector<unsigned char>(nrvinit::admin_container_limit + 1, 'x')),
         std::errc::file_too_large},
        {dir + "/link", std::errc::too_many_symbolic_link_levels},
    };
    // Every refusal must give an empty result and the expected error. A fresh error code per path
    // keeps the checks independent.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path);
        std::error_code refusal;
        EXPECT_TRUE(nrvinit::read_admin_container(r.path, refusal).empty());
        EXPECT_EQ(refusal, std::make_error_code(r.error));
    }
    // Clears the error left by the missing-file call before the owner import.
    ec.clear();

    crypto_service owner;
    ASSERT_TRUE(owner.initialize(factory, ec));
    std::error_code import_ec;
    // The container read back from the packed file must open under the owner password "owner".
    EXPECT_TRUE(owner.import_container(L"owner", nrvinit::read_admin_container(dir + "/packed", ec), import_ec))
        << import_ec.message();
    std::filesystem::remove_all(dir);
}

TEST(BaseDirectory, Is0711WhateverTheUmask)
{
    char pattern[] = "/tmp/nrvinit-base-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = std::string(pattern) + "/base";
    // A 077 umask would strip group and other bits from a plainly created directory. The expected
    // 0711 therefore requires the function to set the mode regardless of the umask.
    const mode_t previous = ::umask(077);
    std::error_code ec;
    const bool made = nrvinit::create_base_directory(base, ec);
    ::umask(previous);
    // The umask is restored before asserting, so a failed creation still leaves the process umask
    // as it was.
    ASSERT_TRUE(made) << ec.message();
    struct stat st {};
    ASSERT_EQ(::stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    std::filesystem::remove_all(pattern);
}
