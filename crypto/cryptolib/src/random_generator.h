/*
 * A random source that holds a share of the factory core and fills buffers from it, so every
 * generator made over one core draws from that core.
 */
#pragma once

#include <memory>

#include "cryptolib/interfaces.h"
#include "factory_core.h"

namespace cryptolib {

class RandomGenerator final : public RandomBase {
public:
    explicit RandomGenerator(std::shared_ptr<FactoryCore> core) : m_core(std::move(core)) {}
    void generate(void* out, std::size_t n) override;

private:
    std::shared_ptr<FactoryCore> m_core;
};

}  // namespace cryptolib
