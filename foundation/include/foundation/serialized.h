#pragma once

#include <cstdint>
#include <vector>

// Anything that can be written as, and read back from, one byte vector.
class Serialized {
public:
    virtual std::vector<uint8_t> serialize() const = 0;
    virtual void deserialize(const std::vector<uint8_t>& buffer) = 0;
    virtual ~Serialized() = default;
};
