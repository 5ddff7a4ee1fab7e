// Prints what an administrator waits for in nrvkey once the passwords are
// typed: the wall time of key_helper::make_container with the library's
// real key-derivation count, beside the anchor measured in the same run:
// a fresh key pair exported under the password (one key-pair generation and
// one derivation, what protects the user's key pair in item 2). The
// container adds two derivations (item 3, and item 3 opened again for the
// keystore) and the sealing for the daemon; the ratio shows what they add.
//
// Usage: nrvkey_bench [rounds]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "client/key_helper.h"
#include "crypto/crypto_factory.h"
#include "crypto/crypto_service.h"
#include "crypto/init_vector.h"

using clock_type = std::chrono::steady_clock;

namespace {

double since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char* argv[])
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::wstring password = L"bench password";

    crypto_factory factory;
    if (!factory.initialize(util::get_init_vector())) {
        std::fprintf(stderr, "no crypto factory\n");
        return 1;
    }
    std::error_code ec;
    crypto_service daemon;
    if (!daemon.initialize(factory, ec)) {
        std::fprintf(stderr, "no daemon key pair: %s\n", ec.message().c_str());
        return 1;
    }
    const std::vector<unsigned char> public_key = daemon.get_public_key(ec);

    std::vector<double> anchor;
    std::vector<double> container;
    for (int i = 0; i < rounds; ++i) {
        auto start = clock_type::now();
        crypto_service user;
        if (!user.initialize(factory, ec) || user.export_container(password, ec).empty()) {
            std::fprintf(stderr, "export failed: %s\n", ec.message().c_str());
            return 1;
        }
        anchor.push_back(since(start));

        start = clock_type::now();
        if (key_helper::make_container(password, public_key, ec).empty()) {
            std::fprintf(stderr, "make_container failed: %s\n", ec.message().c_str());
            return 1;
        }
        container.push_back(since(start));
    }
    const double a = median(anchor);
    const double c = median(container);
    std::printf("rounds                                   %d\n", rounds);
    std::printf("anchor: one key pair exported            median %9.1f ms\n", a);
    std::printf("make_container                           median %9.1f ms  (%.2f x the anchor)\n", c, c / a);
    return 0;
}
