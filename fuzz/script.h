// Reads a fuzzer's input as a script: bytes and little-endian words in
// order, zeros once it runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_support {

class Script {
public:
    Script(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool done() const { return position_ >= size_; }
    uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    uint16_t word() {
        const uint8_t low = byte();
        return static_cast<uint16_t>(low | byte() << 8);
    }
    // Up to `bytes` bytes of the input, fewer at its end.
    std::vector<uint8_t> take(size_t bytes) {
        const size_t available = size_ - position_ < bytes ? size_ - position_ : bytes;
        std::vector<uint8_t> out(data_ + position_, data_ + position_ + available);
        position_ += available;
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace fuzz_support
