/*
 * Drives the cryptolib layer directly through a CryptoFactoryDef that each test
 * default-constructs. A parameterised suite makes each misuse throw and checks which branch of the
 * cryptolib exception family arrives: InvalidArgumentException for bad input, plain Exception for
 * a call made before the object has a key or IV. The remaining tests cover the key agreement's
 * exchange handshake, an asymmetric encrypter bound to a key agreement object, and wrapping a key
 * for a pair with no peer. They also cover the owning and non-owning forms of RawMemoryDefault.
 */
#include <functional>

#include <gtest/gtest.h>

#include "cryptolib/cryptolib.h"
#include "test_support.h"

namespace crypto_test {
namespace {

class Library : public ::testing::Test {
protected:
    // The factory is default-constructed for each test and never seeded explicitly.
    CryptoFactoryDef m_factory;
};

struct ThrowCase {
    const char* name;
    std::function<void(CryptoFactoryDef&)> call;
    bool invalid_argument;  // InvalidArgumentException rather than the plain Exception
};

// Mixing the fixture with WithParamInterface gives every case its own fresh m_factory.
class LibraryFailure : public Library, public ::testing::WithParamInterface<ThrowCase> {};

// Every failure of the library arrives as an exception of the standard family.
TEST_P(LibraryFailure, ThrowsAStandardException)
{
    // Handlers are tried in order, so the narrower InvalidArgumentException is listed before
    // Exception. Any exception outside the cryptolib family escapes both handlers, and gtest then
    // counts the test as failed.
    try {
        GetParam().call(m_factory);
        ADD_FAILURE() << "nothing thrown";
    } catch (const cryptolib::InvalidArgumentException&) {
        EXPECT_TRUE(GetParam().invalid_argument);
    } catch (const cryptolib::Exception&) {
        EXPECT_FALSE(GetParam().invalid_argument);
    }
}

// The key must be generated first, because create_Encrypter on a keyless algorithm is itself one
// of the failing cases.
std::shared_ptr<SymmetricEncrypter> encrypter(CryptoFactoryDef& f)
{
    auto key = f.create_SymmetricAlgorithm(L"");
    key->generate_Key();
    return key->create_Encrypter();
}

// reset() gives the object its keys; exchange and export before it are failing cases below.
std::shared_ptr<DiffieHellmanBase> agreement(CryptoFactoryDef& f)
{
    auto dh = f.create_DiffieHellman(L"");
    dh->reset();
    return dh;
}

// Filler bytes whose content never matters. Each case takes a length from them that is wrong for
// its call, such as 16 for a raw key or 8 for an IV.
const Bytes kGarbage(64, 0x30);

// The last argument names each instantiation after its case, so a failure reports which case it
// was.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryFailure,
    ::testing::Values(
        ThrowCase{"unknown_hash", [](CryptoFactoryDef& f) { f.create_HashAlgorithm(L"md5"); }, true},
        ThrowCase{"unknown_checker", [](CryptoFactoryDef& f) { f.create_SequenceChecker(L""); }, true},
        ThrowCase{"null_seed", [](CryptoFactoryDef& f) { f.seed(nullptr, 4); }, true},
        ThrowCase{"foreign_key_pair_binding", [](CryptoFactoryDef& f) { f.create_AsymmetricEncrypter(L"", nullptr); },
                  true},
        ThrowCase{"short_raw_key",
                  [](CryptoFactoryDef& f) { f.create_SymmetricAlgorithm(L"")->set_RawKey(kGarbage.data(), 16); }, true},
        ThrowCase{"raw_key_before_any", [](CryptoFactoryDef& f) { f.create_SymmetricAlgorithm(L"")->get_RawKey(); },
                  false},
        ThrowCase{"cipher_before_key",
                  [](CryptoFactoryDef& f) { f.create_SymmetricAlgorithm(L"")->create_Encrypter(); }, false},
        ThrowCase{"iv_of_wrong_size", [](CryptoFactoryDef& f) { encrypter(f)->set_Iv(kGarbage.data(), 8); }, true},
        ThrowCase{"encrypt_before_iv",
                  [](CryptoFactoryDef& f) {
                      Bytes out(16);
                      // The encrypter has a key but no IV yet, so this is a state error rather
                      // than a bad argument.
                      encrypter(f)->encrypt(kGarbage.data(), 16, out.data());
                  },
                  false},
        ThrowCase{"decrypt_partial_block",
                  [](CryptoFactoryDef& f) {
                      auto e = encrypter(f);
                      // With a valid 16-byte IV set, only the length 20 is at fault, since it is
                      // not a multiple of 16.
                      e->set_Iv(kGarbage.data(), 16);
                      Bytes out(32);
                      e->decrypt(kGarbage.data(), 20, out.data());
                  },
                  true},
        ThrowCase{"garbage_container",
                  [](CryptoFactoryDef& f) { agreement(f)->import_Container(L"pw", kGarbage.data(), kGarbage.size()); },
                  true},
        ThrowCase{"exchange_before_reset",
                  [](CryptoFactoryDef& f) {
                      bool agreed = false;
                      const unsigned char zero = 0;
                      // A fresh key agreement object has no keys until reset(), so even a
                      // well-formed opening call fails on state.
                      f.create_DiffieHellman(L"")->exchange(RawMemoryDefault<void>(&zero, 1), agreed);
                  },
                  false},
        ThrowCase{"export_before_reset",
                  [](CryptoFactoryDef& f) { f.create_DiffieHellman(L"")->export_Container(L"pw"); }, false},
        ThrowCase{"empty_private_parameter",
                  [](CryptoFactoryDef& f) { agreement(f)->set_AdditionalPrivateParameter(kGarbage.data(), 0); }, true},
        ThrowCase{"public_key_before_reset",
                  [](CryptoFactoryDef& f) { f.create_AsymmetricEncrypter(L"")->export_PublicKey(false); }, false},
        ThrowCase{"wrap_for_foreign_object",
                  [](CryptoFactoryDef& f) {
                      // It implements the interface but is not an object the factory created, so
                      // export_Wrapped rejects it as a bad argument.
                      struct Foreign : AsymmetcricEncrypterBase {
                          void reset() override {}
                          bool has_Key() const override { return true; }
                          void import_Container(const std::wstring&, const void*, std::size_t) override {}
                          std::vector<unsigned char> export_PublicKey(bool) override { return {}; }
                          void import_PublicKey(const void*, std::size_t) override {}
                      } foreign;
                      auto key = f.create_SymmetricAlgorithm(L"");
                      key->generate_Key();
                      key->export_Wrapped(foreign);
                  },
                  true}),
    [](const ::testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

TEST_F(Library, ExchangeReturnsTheSameOwnMaterialWithinAHandshake)
{
    auto a = agreement(m_factory);
    auto b = agreement(m_factory);
    // A single zero byte serves as the opening input. a's first exchange returns its own 32-byte
    // material, which it owns, and reports no agreement yet.
    const unsigned char zero = 0;
    bool agreed = true;
    auto own = a->exchange(RawMemoryDefault<void>(&zero, 1), agreed);
    EXPECT_FALSE(agreed);
    ASSERT_EQ(own->get_Size(), 32u);
    EXPECT_TRUE(own->get_Owns());
    // The material is copied out so that later results can be compared with it.
    const Bytes first(static_cast<unsigned char*>(own->get_Ptr()),
                      static_cast<unsigned char*>(own->get_Ptr()) + own->get_Size());

    // b takes a's material and agrees in the same call, returning its own material for a.
    auto peer = b->exchange(RawMemoryDefault<void>(first.data(), first.size()), agreed);
    EXPECT_TRUE(agreed);
    // Feeding b's material to a twice gives the same own material each time, so within a handshake
    // the exchange keys are not regenerated.
    for (int i = 0; i < 2; ++i) {
        auto again = a->exchange(RawMemoryDefault<void>(peer->get_Ptr(), peer->get_Size()), agreed);
        EXPECT_TRUE(agreed);
        EXPECT_EQ(Bytes(static_cast<unsigned char*>(again->get_Ptr()),
                        static_cast<unsigned char*>(again->get_Ptr()) + again->get_Size()),
                  first);
    }
}

TEST_F(Library, BoundKeyObjectFollowsItsKeyAgreementObject)
{
    auto dh = m_factory.create_DiffieHellman(L"");
    auto bound = m_factory.create_AsymmetricEncrypter(L"", dh);
    // A bound encrypter has no key until its key agreement object is reset, and from then on it
    // reports that object's pair.
    EXPECT_FALSE(bound->has_Key());
    dh->reset();
    ASSERT_TRUE(bound->has_Key());
    const Bytes before = bound->export_PublicKey(false);
    bound->reset();  // forgets a peer, keeps the pair
    EXPECT_EQ(bound->export_PublicKey(false), before);
    // Resetting the key agreement object replaces the pair that the bound encrypter reports.
    dh->reset();
    EXPECT_NE(bound->export_PublicKey(false), before);

    // The encoded form is the SubjectPublicKeyInfo of the same key.
    const Bytes encoded = bound->export_PublicKey(true);
    // The encoded form is 44 bytes: a 12-byte prefix followed by the same 32-byte raw key.
    ASSERT_EQ(encoded.size(), 44u);
    EXPECT_EQ(Bytes(encoded.end() - 32, encoded.end()), bound->export_PublicKey(false));
}

TEST_F(Library, KeyWrappedForItselfWithoutAPeer)
{
    auto pair = m_factory.create_AsymmetricEncrypter(L"");
    pair->reset();
    auto key = m_factory.create_SymmetricAlgorithm(L"");
    key->generate_Key();
    // No peer public key was imported, so the key is wrapped for the pair's own public key and the
    // same pair opens it.
    const Bytes wrapped = key->export_Wrapped(*pair);
    auto opened = m_factory.create_SymmetricAlgorithm(L"");
    opened->import_Wrapped(*pair, wrapped.data(), wrapped.size());
    EXPECT_EQ(opened->get_RawKey(), key->get_RawKey());
}

TEST(RawMemory, OwnedBlocksCopyAndViewsDoNot)
{
    unsigned char bytes[4] = {1, 2, 3, 4};
    // The two-argument constructor only views the caller's bytes.
    const RawMemoryDefault<void> view(bytes, sizeof(bytes));
    EXPECT_EQ(view.get_Ptr(), bytes);
    EXPECT_FALSE(view.get_Owns());

    // copy_of allocates its own block and owns it.
    RawMemoryDefault<void> copy = RawMemoryDefault<void>::copy_of(bytes, sizeof(bytes));
    EXPECT_NE(copy.get_Ptr(), bytes);
    EXPECT_TRUE(copy.get_Owns());
    EXPECT_EQ(static_cast<unsigned char*>(copy.get_Ptr())[3], 4);

    RawMemoryDefault<void> moved(std::move(copy));
    // Moving leaves the source null and zero-sized, so it no longer refers to the block.
    EXPECT_EQ(copy.get_Ptr(), nullptr);
    EXPECT_EQ(copy.get_Size(), 0u);
    EXPECT_EQ(moved.get_Size(), 4u);

    // The size-only constructor allocates that many zero bytes.
    const RawMemoryDefault<void> zeroed(8);
    EXPECT_EQ(Bytes(static_cast<unsigned char*>(zeroed.get_Ptr()), static_cast<unsigned char*>(zeroed.get_Ptr()) + 8),
              Bytes(8, 0));
}

}  // namespace
}  // namespace crypto_test
