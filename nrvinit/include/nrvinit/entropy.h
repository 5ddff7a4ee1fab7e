#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

// Time stamps of keystrokes and a running estimate of the min-entropy of
// their low bytes. For each of the eight bit positions the counter holds how
// many samples have that bit set; min and max follow the smallest and the
// largest counter incrementally (min can only rise by one per sample added,
// max fall by one per sample dropped). The estimate takes the rarer of
// "a bit is one" and "a bit is zero", lowers that frequency by a margin
// that shrinks with the number of samples, and scales its binary entropy by
// the number of bits held; 259 bits is enough.
template <std::size_t Capacity>
class Entropy {
public:
    // Microseconds since the epoch.
    using clock = std::function<std::uint64_t()>;

    static constexpr double threshold = 259.0;
    // A key that comes later than this after its character was shown does
    // not count.
    static constexpr std::uint64_t max_delay_us = 10'000'000;

    explicit Entropy(clock now) : m_now(std::move(now)) {}

    void saveTime() { m_last = m_now(); }

    bool addWithTimeCheck()
    {
        const std::uint64_t now = m_now();
        // Unsigned: a clock that went backwards gives a huge difference.
        if (now - m_last > max_delay_us)
            return false;
        return add(now);
    }

    bool add(std::uint64_t stamp)
    {
        if (m_length >= Capacity)
            return false;
        m_samples[m_length++] = stamp;
        return computeEntropy(static_cast<std::uint8_t>(stamp & 0xFF));
    }

    void minus()
    {
        if (m_length == 0)
            return;
        --m_length;
        if (m_length == 0) {
            m_count.fill(0);
            m_min = 0;
            m_max = 0;
            m_samples[0] = 0;
            return;
        }
        const auto v = static_cast<std::uint8_t>(m_samples[m_length] & 0xFF);
        bool some_at_max = false;
        for (std::size_t i = 0; i < 8; ++i) {
            if ((v >> i) & 1U)
                --m_count[i];
            if (m_count[i] == m_max)
                some_at_max = true;
            else if (m_count[i] < m_min)
                m_min = m_count[i];
        }
        if (!some_at_max)
            --m_max;
        m_samples[m_length] = 0;
    }

    bool computeEntropy(std::uint8_t v)
    {
        bool some_at_min = false;
        for (std::size_t i = 0; i < 8; ++i) {
            if ((v >> i) & 1U)
                ++m_count[i];
            if (m_count[i] == m_min)
                some_at_min = true;
            else if (m_count[i] > m_max)
                m_max = m_count[i];
        }
        if (!some_at_min)
            ++m_min;
        const auto n = static_cast<double>(m_length);
        const double a = m_min / n;
        const double c = 1.0 - m_max / n;
        const double p = a <= c ? a : c;
        const double q = p - 1.96 / (4.0 * std::sqrt(static_cast<double>(2 * m_length)));
        const double h = (-q * std::log2(q) - (1 - q) * std::log2(1 - q)) * static_cast<double>(8 * m_length);
        // A NaN fails this comparison too.
        return h >= threshold;
    }

    std::size_t get_length() const { return m_length; }
    static constexpr std::size_t max_length() { return Capacity; }
    const std::uint64_t* data() const { return m_samples.data(); }
    std::uint32_t min() const { return m_min; }
    std::uint32_t max() const { return m_max; }

private:
    clock m_now;
    std::array<std::uint64_t, Capacity> m_samples{};
    std::uint64_t m_length = 0;
    std::uint64_t m_last = 0;
    std::array<std::uint32_t, 8> m_count{};
    std::uint32_t m_min = 0;
    std::uint32_t m_max = 0;
};
