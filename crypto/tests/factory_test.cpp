/*
 * Exercises the seeded crypto_factory handle and the random and hashing sources built on it. A
 * factory is unusable until initialize() takes seed bytes. Copies share one underlying object, and
 * a move leaves the source empty. Keys drawn from factories seeded alike still differ, and
 * randgen::system hands out whole multiples of eight bytes. Randomizer, Hasher and
 * misc::get_random_vector report an uninitialised Randomizer or Hasher, or a default-constructed
 * factory, through an error code rather than a result.
 */
#include <gtest/gtest.h>

#include "crypto/crypto_service.h"
#include "crypto/hasher.h"
#include "crypto/key_manager.h"
#include "crypto/randgen.h"
#include "crypto/random_checker.h"
#include "crypto/random_vector.h"
#include "crypto/randomizer.h"
#include "test_support.h"

namespace crypto_test {
namespace {

TEST(CryptoFactory, SeedingGivesACheckedHandle)
{
    crypto_factory factory;
    EXPECT_FALSE(factory.is_initialized());
    // The explicit bool conversion gives the same answer as is_initialized().
    EXPECT_FALSE(static_cast<bool>(factory));
    ASSERT_TRUE(factory.initialize(util::get_init_vector()));
    EXPECT_TRUE(factory.is_initialized());
    EXPECT_TRUE(static_cast<bool>(factory));
    EXPECT_NE(factory.self(), nullptr);
    EXPECT_EQ(util::get_init_vector().size(), 32u);
    // The fixed init vector is 32 bytes long and identical on every call.
    EXPECT_EQ(util::get_init_vector(), util::get_init_vector());
}

TEST(CryptoFactory, CopySharesTheFactoryAndMoveEmptiesTheSource)
{
    crypto_factory factory = seeded_factory();
    crypto_factory copy = factory;
    // Copying shares the same underlying factory object, so the self() pointers match.
    EXPECT_EQ(copy.self(), factory.self());
    EXPECT_TRUE(copy.is_initialized());

    crypto_factory moved = std::move(factory);
    EXPECT_EQ(moved.self(), copy.self());
    EXPECT_TRUE(moved.is_initialized());
    // The moved-from handle no longer points at anything and reports itself uninitialised.
    EXPECT_EQ(factory.self(), nullptr);
    EXPECT_FALSE(factory.is_initialized());
}

TEST(CryptoFactory, ConsumedSeedIsWipedAndEmptied)
{
    crypto_factory factory;
    Bytes seed = util::get_init_vector();
    EXPECT_TRUE(factory.initialize(std::move(seed)));
    // Passing the seed as an rvalue lets initialize() take its buffer. A capacity of zero shows
    // that the storage itself was released, not just cleared.
    EXPECT_TRUE(seed.empty());
    EXPECT_EQ(seed.capacity(), 0u);
}

// Programs seed their factories with the same fixed value, some with nothing
// else: the keys must still differ, because the generator draws entropy from
// the operating system and the seed is only additional input.
TEST(CryptoFactory, EquallySeededFactoriesMakeDifferentKeys)
{
    crypto_factory first = seeded_factory();
    crypto_factory second = seeded_factory();

    key_manager a;
    key_manager b;
    ASSERT_TRUE(a.initialize(first));
    ASSERT_TRUE(b.initialize(second));
    std::error_code ec;
    EXPECT_NE(a.extract_key(ec).bytes(), b.extract_key(ec).bytes());

    crypto_service one;
    crypto_service two;
    ASSERT_TRUE(one.initialize(util::get_init_vector(), ec));
    ASSERT_TRUE(two.initialize(util::get_init_vector(), ec));
    EXPECT_NE(one.get_public_key(ec), two.get_public_key(ec));
    EXPECT_NE(one.random(32, ec), two.random(32, ec));
    EXPECT_FALSE(ec);
}

// n is the number of bytes asked for, and expected is the size actually returned.
struct SystemDrawCase {
    std::size_t n;
    std::size_t expected;
};

class RandgenSystem : public ::testing::TestWithParam<SystemDrawCase> {};

TEST_P(RandgenSystem, GivesWholeMultiplesOfEightOnly)
{
    // A request that is not a multiple of eight comes back empty rather than rounded down: 12
    // gives 0, not 8, and 1 gives 0.
    const Bytes first = randgen::system(GetParam().n);
    EXPECT_EQ(first.size(), GetParam().expected);
    // Two draws are compared only from 64 bytes up. An empty draw always equals another one, so
    // the 0-byte cases must skip this check.
    if (GetParam().expected >= 64) {
        EXPECT_NE(first, randgen::system(GetParam().n));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RandgenSystem,
                         ::testing::Values(SystemDrawCase{0, 0}, SystemDrawCase{1, 0}, SystemDrawCase{12, 0},
                                           SystemDrawCase{8, 8}, SystemDrawCase{64, 64}, SystemDrawCase{512, 512}));

class RandomSources : public FactoryTest {};

TEST_F(RandomSources, RandomizerFillsAndReportsItsState)
{
    Randomizer randomizer;
    std::error_code ec;
    unsigned char buffer[48] = {};
    EXPECT_FALSE(randomizer.random(buffer, sizeof(buffer), ec));
    // An uninitialised Randomizer refuses to fill the buffer and reports not_initialized.
    EXPECT_EQ(ec, code(crypto_error::not_initialized));

    ec.clear();
    // A default-constructed crypto_factory has no seed, so initialising from it fails with
    // factory_not_initialized.
    EXPECT_FALSE(randomizer.initialize(crypto_factory(), ec));
    EXPECT_EQ(ec, code(crypto_error::factory_not_initialized));

    ec.clear();
    ASSERT_TRUE(randomizer.initialize(factory(), ec));
    EXPECT_TRUE(randomizer.is_initialized());
    EXPECT_TRUE(randomizer.random(buffer, sizeof(buffer), ec));
    // The buffer started all zero, so a fill that wrote nothing would still compare equal here.
    EXPECT_NE(Bytes(buffer, buffer + sizeof(buffer)), Bytes(sizeof(buffer), 0));

    // A null buffer is refused and the code is left as it was.
    ec = code(crypto_error::hash_initialize_error);
    EXPECT_FALSE(randomizer.random(nullptr, 16, ec));
    EXPECT_EQ(ec, code(crypto_error::hash_initialize_error));

    Randomizer private_one;
    ec.clear();
    // A Randomizer can also be initialised from seed bytes instead of a factory.
    ASSERT_TRUE(private_one.initialize(util::get_init_vector(), ec));
    EXPECT_TRUE(private_one.random(buffer, sizeof(buffer), ec));
}

TEST_F(RandomSources, HasherGivesTheSha256Digest)
{
    Hasher hasher;
    std::error_code ec;
    // size() is the digest length: 0 until the hasher is initialised, then 32.
    EXPECT_EQ(hasher.size(), 0u);
    // Before initialisation hash() returns an empty result together with hash_initialize_error. A
    // working hash never returns empty, not even for empty input.
    EXPECT_TRUE(hasher.hash(bytes_of("abc"), ec).empty());
    EXPECT_EQ(ec, code(crypto_error::hash_initialize_error));

    ec.clear();
    ASSERT_TRUE(hasher.initialize(factory(), ec));
    EXPECT_EQ(hasher.size(), 32u);
    const Bytes expected = from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hasher.hash(bytes_of("abc"), ec), expected);
    EXPECT_EQ(hasher.hash(std::string("abc"), ec), expected);
    EXPECT_EQ(hasher.hash("abc", 3, ec), expected);
    Bytes consumed = bytes_of("abc");
    // The rvalue overload takes the input and leaves it empty.
    EXPECT_EQ(hasher.hash(std::move(consumed), ec), expected);
    EXPECT_TRUE(consumed.empty());
    EXPECT_EQ(hasher.hash(Bytes(), ec), from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_FALSE(ec);

    Hasher seeded;
    // This initialize() overload takes seed bytes and returns only a bool.
    EXPECT_TRUE(seeded.initialize(util::get_init_vector()));
    EXPECT_EQ(seeded.hash(bytes_of("abc"), ec), expected);

    EXPECT_FALSE(Hasher().initialize(crypto_factory(), ec));
    EXPECT_EQ(ec, code(crypto_error::factory_not_initialized));
}

TEST_F(RandomSources, RandomVectorIsADigestThatPassesTheCheck)
{
    std::error_code ec;
    const Bytes seed = misc::get_random_vector(factory(), ec);
    ASSERT_EQ(seed.size(), 32u);
    RandomChecker checker;
    ASSERT_TRUE(checker.initialize(factory(), ec));
    // The 32-byte vector must pass RandomChecker before it is used below as a factory seed.
    EXPECT_TRUE(checker.check(seed, ec));
    EXPECT_FALSE(ec);

    // The seeding order of every program: fixed value, then the checked seed.
    crypto_factory program;
    ASSERT_TRUE(program.initialize(util::get_init_vector()));
    EXPECT_TRUE(program.initialize(seed));
    EXPECT_TRUE(program.is_initialized());
}

TEST(RandomVector, ReportsWhySetUpFailed)
{
    std::error_code ec;
    // With an unseeded factory the result is empty and the code says why.
    EXPECT_TRUE(misc::get_random_vector(crypto_factory(), ec).empty());
    EXPECT_EQ(ec, code(crypto_error::factory_not_initialized));
}

}  // namespace
}  // namespace crypto_test
