#pragma once

#include <cstddef>
#include <vector>

// Five tests of NIST SP 800-22 rev. 1a over a bit sequence, each giving its
// P-value (the smallest one for the two cumulative-sums modes). A sequence
// passes a test at level alpha when its P-value is at least alpha.
namespace cryptolib::nist {

// The bits of the bytes, most significant bit of each byte first.
std::vector<unsigned char> bits_of(const unsigned char* data, std::size_t n);

// The shortest sequence every test is defined for.
constexpr std::size_t kMinBits = 128;

double frequency(const std::vector<unsigned char>& bits);
// Blocks of max(32, n/99 + 1) bits: at least 20 bits and 1% of the sequence,
// fewer than 100 blocks.
double block_frequency(const std::vector<unsigned char>& bits);
double block_frequency(const std::vector<unsigned char>& bits, std::size_t block_size);
double runs(const std::vector<unsigned char>& bits);
double longest_run_of_ones(const std::vector<unsigned char>& bits);
double cumulative_sums(const std::vector<unsigned char>& bits);

// The regularised upper incomplete gamma function Q(a, x).
double igamc(double a, double x);

}  // namespace cryptolib::nist
