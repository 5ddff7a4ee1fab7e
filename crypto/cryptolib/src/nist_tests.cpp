/*
 * Computes the P-values of five NIST SP 800-22 tests over a vector of 0/1 bytes, which bits_of
 * makes from raw bytes. Frequency, runs and cumulative sums use the complementary error function
 * or the normal distribution directly; block frequency and longest run build a chi-square
 * statistic and turn it into a P-value through chi_square_p and igamc, which picks a series or a
 * continued fraction by the size of x. The tests do not check the length; kMinBits is the shortest
 * they are defined for.
 */
#include "nist_tests.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace cryptolib::nist {

namespace {

double normal_cdf(double x)
{
    // Standard normal distribution function, Φ(x) = ½·erfc(−x/√2).
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

// Q(a, x) by its continued fraction, for x >= a + 1 (modified Lentz).
double igamc_fraction(double a, double x)
{
    // kTiny replaces a zero denominator, the guard of the modified Lentz method; the loop stops
    // after 999 terms or once a factor changes h by less than 1e-15.
    constexpr double kTiny = 1e-300;
    double b = x + 1.0 - a;
    double c = 1.0 / kTiny;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i < 1000; ++i) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < kTiny)
            d = kTiny;
        c = b + an / c;
        if (std::fabs(c) < kTiny)
            c = kTiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-15)
            break;
    }
    // The prefactor e^−x·x^a/Γ(a) is formed in logarithms so that large a or x do not overflow
    // before the product.
    return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}

// P(a, x) by its series, for x < a + 1.
double igam_series(double a, double x)
{
    // Sums x^n / (a(a+1)…(a+n)) from n = 0 until a term falls below 1e-15 of the sum.
    double term = 1.0 / a;
    double sum = term;
    for (int n = 1; n < 1000; ++n) {
        term *= x / (a + n);
        sum += term;
        if (std::fabs(term) < std::fabs(sum) * 1e-15)
            break;
    }
    return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

double chi_square_p(double degrees_halved, double chi_square)
{
    // Callers pass half the degrees of freedom and the statistic is halved here, giving Q(df/2,
    // χ²/2).
    return igamc(degrees_halved, chi_square / 2.0);
}

}  // namespace

double igamc(double a, double x)
{
    // Non-positive arguments give 1, a P-value that passes at any level.
    if (x <= 0.0 || a <= 0.0)
        return 1.0;
    // The series converges fast below a + 1 and the fraction above it: igamc(3, 2) takes 1 − P by
    // the series, igamc(3, 5) the fraction.
    if (x < a + 1.0)
        return 1.0 - igam_series(a, x);
    return igamc_fraction(a, x);
}

std::vector<unsigned char> bits_of(const unsigned char* data, std::size_t n)
{
    std::vector<unsigned char> bits;
    bits.reserve(n * 8);
    for (std::size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b)
            bits.push_back(static_cast<unsigned char>((data[i] >> b) & 1));
    return bits;
}

double frequency(const std::vector<unsigned char>& bits)
{
    // Each 1 counts +1 and each 0 −1: 128 bits with 72 ones give sum 16, s_obs = 16/√128 ≈ 1.414
    // and P = erfc(1) ≈ 0.157.
    long sum = 0;
    for (unsigned char bit : bits)
        sum += bit ? 1 : -1;
    const double s_obs = std::fabs(static_cast<double>(sum)) / std::sqrt(static_cast<double>(bits.size()));
    return std::erfc(s_obs / std::sqrt(2.0));
}

double block_frequency(const std::vector<unsigned char>& bits)
{
    // For 1000 bits n/99 + 1 is 11, so blocks are 32 bits and 31 of them are tested; for 10^6 bits
    // blocks are 10102 bits, 98 of them.
    return block_frequency(bits, std::max<std::size_t>(32, bits.size() / 99 + 1));
}

double block_frequency(const std::vector<unsigned char>& bits, std::size_t m)
{
    // Bits after the last whole block are ignored.
    const std::size_t blocks = bits.size() / m;
    double chi_square = 0.0;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::size_t ones = 0;
        for (std::size_t j = 0; j < m; ++j)
            ones += bits[i * m + j];
        const double pi = static_cast<double>(ones) / static_cast<double>(m) - 0.5;
        chi_square += pi * pi;
    }
    // χ² = 4M·Σ(πᵢ − ½)², with one degree of freedom per block.
    chi_square *= 4.0 * static_cast<double>(m);
    return chi_square_p(static_cast<double>(blocks) / 2.0, chi_square);
}

double runs(const std::vector<unsigned char>& bits)
{
    const double n = static_cast<double>(bits.size());
    std::size_t ones = 0;
    for (unsigned char bit : bits)
        ones += bit;
    const double pi = static_cast<double>(ones) / n;
    // The frequency prerequisite: too lopsided a sequence fails outright.
    if (std::fabs(pi - 0.5) >= 2.0 / std::sqrt(n))
        return 0.0;
    // Runs are counted as one for the first bit plus one at every change, so 0011 has 2.
    std::size_t v_obs = 1;
    for (std::size_t k = 0; k + 1 < bits.size(); ++k)
        v_obs += bits[k] != bits[k + 1];
    const double num = std::fabs(static_cast<double>(v_obs) - 2.0 * n * pi * (1.0 - pi));
    const double den = 2.0 * std::sqrt(2.0 * n) * pi * (1.0 - pi);
    return std::erfc(num / den);
}

double longest_run_of_ones(const std::vector<unsigned char>& bits)
{
    struct Table {
        std::size_t m;
        unsigned first;  // the longest-run class that gathers everything at or below it
        std::vector<double> pi;
    };
    static const Table small{8, 1, {0.2148, 0.3672, 0.2305, 0.1875}};
    static const Table medium{128, 4, {0.1174, 0.2430, 0.2493, 0.1752, 0.1027, 0.1124}};
    static const Table large{10000, 10, {0.0882, 0.2092, 0.2483, 0.1933, 0.1208, 0.0675, 0.0727}};
    const std::size_t n = bits.size();
    // Block length follows the sequence length: under 6272 bits blocks of 8, under 750000 blocks
    // of 128, otherwise blocks of 10000, each with its own class probabilities.
    const Table& table = n < 6272 ? small : n < 750000 ? medium : large;
    const std::size_t blocks = n / table.m;
    const std::size_t classes = table.pi.size();
    std::vector<double> counts(classes, 0.0);
    for (std::size_t i = 0; i < blocks; ++i) {
        unsigned longest = 0;
        unsigned run = 0;
        for (std::size_t j = 0; j < table.m; ++j) {
            run = bits[i * table.m + j] ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        // Class 0 gathers runs up to first, each longer run has its own class and the last gathers
        // the rest: with blocks of 8, longest 0 or 1 goes to class 0, 2 to 1, 3 to 2, 4 or more to
        // 3.
        std::size_t index = longest <= table.first ? 0 : std::min<std::size_t>(longest - table.first, classes - 1);
        counts[index] += 1.0;
    }
    double chi_square = 0.0;
    for (std::size_t i = 0; i < classes; ++i) {
        const double expected = static_cast<double>(blocks) * table.pi[i];
        chi_square += (counts[i] - expected) * (counts[i] - expected) / expected;
    }
    // Classes minus one degrees of freedom, halved for igamc.
    return chi_square_p(static_cast<double>(classes - 1) / 2.0, chi_square);
}

double cumulative_sums(const std::vector<unsigned char>& bits)
{
    const long n = static_cast<long>(bits.size());
    auto p_value = [n](long z) {
        const double root = std::sqrt(static_cast<double>(n));
        double sum1 = 0.0;
        // For a non-empty sequence z is at least 1, because the first partial sum is already ±1,
        // so n / z is defined.
        for (long k = (-n / z + 1) / 4; k <= (n / z - 1) / 4; ++k)
            sum1 += normal_cdf(static_cast<double>((4 * k + 1) * z) / root) -
                    normal_cdf(static_cast<double>((4 * k - 1) * z) / root);
        double sum2 = 0.0;
        for (long k = (-n / z - 3) / 4; k <= (n / z - 1) / 4; ++k)
            sum2 += normal_cdf(static_cast<double>((4 * k + 3) * z) / root) -
                    normal_cdf(static_cast<double>((4 * k + 1) * z) / root);
        return 1.0 - sum1 + sum2;
    };
    long sum = 0;
    long forward = 0;
    for (unsigned char bit : bits) {
        sum += bit ? 1 : -1;
        // forward is the largest distance of the running ±1 sum from zero, the statistic of the
        // forward mode; the reverse pass gives the backward one.
        forward = std::max(forward, std::labs(sum));
    }
    sum = 0;
    long backward = 0;
    for (auto it = bits.rbegin(); it != bits.rend(); ++it) {
        sum += *it ? 1 : -1;
        backward = std::max(backward, std::labs(sum));
    }
    // The smaller P-value is reported, so the sequence passes only if both modes pass.
    return std::min(p_value(forward), p_value(backward));
}

}  // namespace cryptolib::nist
