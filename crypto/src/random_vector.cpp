/*
 * Produces a seed by drawing system random bytes, hashing each draw and returning the first digest
 * that passes the sequence checker. It tries 512 draws of 64 bytes, then 4096 draws of 512 bytes,
 * and returns empty if none passes.
 */
#include "crypto/random_vector.h"

#include "crypto/hasher.h"
#include "crypto/randgen.h"
#include "crypto/random_checker.h"

namespace misc {

namespace {

constexpr int kShortDraws = 512;
constexpr std::size_t kShortDraw = 64;
constexpr int kLongDraws = 4096;
constexpr std::size_t kLongDraw = 512;

}  // namespace

// ec is shared by all attempts and never cleared, so a returned seed may come with a code left by
// an earlier failed attempt.
std::vector<unsigned char> get_random_vector(const crypto_factory& factory, std::error_code& ec)
{
    RandomChecker checker;
    Hasher hasher;
    if (!checker.initialize(factory, ec) || !hasher.initialize(factory, ec))
        return {};

    auto attempt = [&](std::size_t draw_size) -> std::vector<unsigned char> {
        std::vector<unsigned char> draw = randgen::system(draw_size);
        // A failed draw would hash to the same digest every time.
        if (draw.empty())
            return {};
        // The rvalue hash wipes the raw draw once it has been hashed.
        std::vector<unsigned char> digest = hasher.hash(std::move(draw), ec);
        if (!digest.empty() && checker.check(digest, ec))
            return digest;
        return {};
    };
    for (int i = 0; i < kShortDraws; ++i)
        if (auto seed = attempt(kShortDraw); !seed.empty())
            return seed;
    for (int i = 0; i < kLongDraws; ++i)
        if (auto seed = attempt(kLongDraw); !seed.empty())
            return seed;
    return {};
}

}  // namespace misc
