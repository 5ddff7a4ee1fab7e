#include "crypto/crypto_factory.h"

#include <exception>
#include <utility>

#include <openssl/crypto.h>

crypto_factory::crypto_factory(crypto_factory&& other) noexcept
    : factory_(std::move(other.factory_)), checked_(std::exchange(other.checked_, false))
{
}

crypto_factory& crypto_factory::operator=(crypto_factory&& other) noexcept
{
    if (this != &other) {
        factory_ = std::move(other.factory_);
        checked_ = std::exchange(other.checked_, false);
    }
    return *this;
}

bool crypto_factory::initialize(const void* seed, std::size_t n)
{
    try {
        factory_ = std::make_shared<CryptoFactoryDef>();
        factory_->seed(seed, n);
        factory_->create_Random(L"");
    } catch (const std::exception&) {
        factory_.reset();
        return false;
    }
    return check();
}

bool crypto_factory::initialize(const std::vector<unsigned char>& seed)
{
    return initialize(seed.data(), seed.size());
}

bool crypto_factory::initialize(std::vector<unsigned char>&& seed)
{
    const bool ok = initialize(seed.data(), seed.size());
    OPENSSL_cleanse(seed.data(), seed.size());
    seed.clear();
    seed.shrink_to_fit();
    return ok;
}

bool crypto_factory::check()
{
    if (!factory_) return false;
    try {
        factory_->create_Random(L"");
    } catch (const std::exception&) {
        return false;
    }
    checked_ = true;
    return true;
}
