// The PBKDF2 count of new containers. This program links the library's own
// count; the other crypto tests link a small one in its place (see
// support/test_kdf.cpp), which is why these cases live here.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/crypto_service.h"
#include "crypto/key_manager.h"
#include "cryptolib/exception.h"
#include "cryptolib/in_process.h"
#include "der.h"
#include "key_container.h"
#include "primitives.h"
#include "test_support.h"
#include "x25519.h"

namespace crypto_test {
namespace {

using cryptolib::der::Reader;

// Where the count stands: down the PBES2 parameters to the PBKDF2 integer.
// Returns its value and the offset of its content in the container.
std::pair<std::uint64_t, std::size_t> iteration_count(const Bytes& container)
{
    Reader top(container);
    Reader outer = top.enter(0x30);
    outer.next(0x06);
    Reader content = outer.enter(0xA0).enter(0x30);
    content.next(0x02);
    content.next(0x30);
    content.next(0x30);
    Reader private_part = content.enter(0x30);
    private_part.next(0x30);
    Reader pbes2 = private_part.enter(0x30).enter(0x30);
    pbes2.next(0x06);
    Reader kdf = pbes2.enter(0x30).enter(0x30);
    kdf.next(0x06);
    Reader params = kdf.enter(0x30);
    EXPECT_EQ(params.next(0x04).content.size(), 16u) << "salt";
    Reader count = params;
    const auto offset = static_cast<std::size_t>(count.next(0x02).content.data() - container.data());
    return {params.integer(), offset};
}

class IterationCount : public FactoryTest {};

TEST_F(IterationCount, EveryContainerTheLibraryMakesStoresIt)
{
    ASSERT_EQ(cryptolib::container::export_iterations(), cryptolib::container::kIterations);
    ASSERT_EQ(cryptolib::container::kIterations, 600000u);

    std::error_code ec;
    crypto_service service;
    ASSERT_TRUE(service.initialize(factory(), ec));
    const Bytes key_pair = service.export_container(L"secret", ec);
    const Bytes session_material = service.get_symmetric_key_container(L"secret");
    key_manager manager;
    ASSERT_TRUE(manager.initialize(factory()));
    const Bytes symmetric = manager.export_key(L"secret", ec);
    for (const Bytes* container : {&key_pair, &session_material, &symmetric})
        EXPECT_EQ(iteration_count(*container).first, 600000u);

    crypto_service reader;
    ASSERT_TRUE(reader.initialize(factory(), ec));
    EXPECT_TRUE(reader.import_container(L"secret", key_pair, ec)) << ec.message();
    EXPECT_EQ(manager.extract_raw_key(L"secret", symmetric, ec).size(), 32u) << ec.message();
}

TEST_F(IterationCount, IsBoundedAndTheReaderTakesTheStoredOne)
{
    cryptolib::FactoryCore core;
    cryptolib::container::Contents contents;
    contents.kind = cryptolib::container::Kind::key_pair;
    contents.key = cryptolib::X25519Key::generate(core).private_bytes();
    contents.parameter.assign(32, 0x5a);

    for (std::uint32_t refused : {0u, cryptolib::container::kMaxIterations + 1}) {
        EXPECT_THROW(cryptolib::container::seal(core, contents, L"secret", 1700000000, refused),
                     cryptolib::InvalidArgumentException)
            << refused;
    }

    // A count of one is weak but stored, and the reader follows it.
    Bytes container = cryptolib::container::seal(core, contents, L"secret", 1700000000, 1);
    const auto [count, offset] = iteration_count(container);
    ASSERT_EQ(count, 1u);
    std::error_code ec;
    crypto_service reader;
    ASSERT_TRUE(reader.initialize(factory(), ec));
    EXPECT_TRUE(reader.import_container(L"secret", container, ec)) << ec.message();

    // A stored count of zero is refused.
    container[offset] = 0;
    ASSERT_EQ(iteration_count(container).first, 0u);
    EXPECT_FALSE(reader.import_container(L"secret", container, ec));
    EXPECT_EQ(ec, code(crypto_error::invalid_password));
}

// The container that the cipher steps make and open at once stays in the
// process, so it carries one round; its key is the one the stored container
// for the same name holds, so the database key and the session key are what
// they were. Both before an agreement (the database's case) and after one
// (a session's).
TEST_F(IterationCount, AContainerOpenedWhereItIsMadeIsNotStretchedAndHoldsTheSameKey)
{
    std::error_code ec;
    crypto_service peer;
    ASSERT_TRUE(peer.initialize(factory(), ec));
    ASSERT_TRUE(peer.import_key_material(Bytes{0}, ec));
    key_manager manager;
    ASSERT_TRUE(manager.initialize(factory()));

    for (const bool agreed : {false, true}) {
        SCOPED_TRACE(agreed ? "after an agreement" : "before any agreement");
        auto agreement = factory().self()->create_DiffieHellman(L"");
        agreement->reset();
        if (agreed) {
            agreement->set_AdditionalPrivateParameter(Bytes(32, 0x3c).data(), 32);
            const Bytes material = peer.export_key_material();
            const RawMemoryDefault<void> peer_material(material.data(), material.size());
            bool flag = false;
            agreement->exchange(peer_material, flag);
            ASSERT_TRUE(flag);
        }
        const Bytes stored = agreement->get_SymmetricKeyContainer(L"service password");
        const Bytes in_process = cryptolib::in_process_symmetric_key_container(*agreement, L"service password");
        EXPECT_EQ(iteration_count(stored).first, 600000u);
        EXPECT_EQ(iteration_count(in_process).first, 1u);

        const Bytes key = manager.extract_raw_key(L"service password", stored, ec);
        ASSERT_EQ(key.size(), 32u) << ec.message();
        EXPECT_EQ(manager.extract_raw_key(L"service password", in_process, ec), key) << ec.message();
        EXPECT_TRUE(manager.extract_raw_key(L"another name", in_process, ec).empty());
    }
}

// The count is read before anything is authenticated, so a crafted container
// asking for a huge one would hold the reader's only thread for seconds. A
// count above the cap is refused as a damaged container is, before any
// derivation: the library's reader computes none, and the services answer
// as for a wrong password.
TEST_F(IterationCount, AReaderRefusesACountAboveTheCapBeforeDeriving)
{
    using cryptolib::container::Kind;
    cryptolib::FactoryCore core;
    std::error_code ec;
    crypto_service service;
    ASSERT_TRUE(service.initialize(factory(), ec));
    key_manager manager;
    ASSERT_TRUE(manager.initialize(factory()));

    struct Reader {
        Kind kind;
        std::function<bool(const Bytes&, std::error_code&)> open;
    };
    const Reader readers[] = {
        {Kind::key_pair, [&](const Bytes& c, std::error_code& e) { return service.import_container(L"secret", c, e); }},
        {Kind::symmetric_key,
         [&](const Bytes& c, std::error_code& e) { return !manager.extract_raw_key(L"secret", c, e).empty(); }},
    };
    for (const Reader& reader : readers) {
        cryptolib::container::Contents contents;
        contents.kind = reader.kind;
        if (reader.kind == Kind::key_pair) {
            contents.key = cryptolib::X25519Key::generate(core).private_bytes();
            contents.parameter.assign(32, 0x5a);
        } else {
            contents.key.assign(32, 0x17);
        }
        // Three octets of count, so that any count below 2^23 can be written in.
        const Bytes sealed = cryptolib::container::seal(core, contents, L"secret", 1700000000, 0x10000);
        const auto [count, offset] = iteration_count(sealed);
        ASSERT_EQ(count, 0x10000u);
        for (std::uint32_t crafted : {cryptolib::container::kMaxIterations + 1, 0x7FFFFFu}) {
            Bytes container = sealed;
            container[offset] = static_cast<unsigned char>(crafted >> 16);
            container[offset + 1] = static_cast<unsigned char>(crafted >> 8);
            container[offset + 2] = static_cast<unsigned char>(crafted);
            ASSERT_EQ(iteration_count(container).first, crafted);

            cryptolib::FactoryCore reader_core;
            EXPECT_THROW(cryptolib::container::open(reader_core, container, L"secret", reader.kind),
                         cryptolib::Exception)
                << crafted;
            EXPECT_EQ(reader_core.derivations_made(), 0u) << crafted;

            ec.clear();
            EXPECT_FALSE(reader.open(container, ec)) << crafted;
            EXPECT_EQ(ec, code(crypto_error::invalid_password)) << crafted;
        }
    }
}

}  // namespace
}  // namespace crypto_test
