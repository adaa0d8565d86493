// Seeded pseudo-random numbers for the tests, the link simulator and
// orrim-soak: splitmix64 to spread one seed into independent streams,
// xoshiro256** for the streams themselves. The same on every platform, so
// that a seed fixes a whole simulated run everywhere.
#pragma once

#include <cstdint>

namespace orrim_test {

constexpr uint64_t splitmix64(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A one-shot hash of a value, for patterns that must be recomputed on the
// receiving side from the value alone.
constexpr uint64_t mix64(uint64_t value) { return splitmix64(value); }

class Random {
public:
    // `stream` separates the generators that share one seed.
    Random(uint64_t seed, uint64_t stream) {
        uint64_t state = seed ^ mix64(stream + 0x5EED);
        for (uint64_t &word : state_) {
            word = splitmix64(state);
        }
    }

    uint64_t next() {
        const uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    // Uniform in [0, 1), from the top 53 bits.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // True with the given probability in percent.
    bool percent(double chance) { return chance > 0.0 && uniform() * 100.0 < chance; }

    // True once in n draws on average; n >= 1.
    bool one_in(uint64_t n) { return next() % n == 0; }

    // Uniform integer in [low, high]; high >= low.
    int64_t between(int64_t low, int64_t high) {
        const uint64_t span = static_cast<uint64_t>(high - low) + 1;
        return low + static_cast<int64_t>(next() % span);
    }

private:
    static constexpr uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    uint64_t state_[4] = {};
};

}  // namespace orrim_test
