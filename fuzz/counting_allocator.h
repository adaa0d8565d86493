// A counting allocator for the fuzz targets: it knows the address range of
// every live block, so that a target can tell whether a pointer the library
// hands out lies inside one, checks the context of every call and every
// freed pointer, and fails chosen allocations.

#pragma once

#include <orrim.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "fuzz_check.h"

namespace fuzz_support {

class CountingAllocator {
public:
    CountingAllocator() = default;
    ~CountingAllocator() {
        for (auto &[address, bytes] : live_) {
            std::free(reinterpret_cast<void *>(address));
        }
    }
    CountingAllocator(const CountingAllocator &) = delete;
    CountingAllocator &operator=(const CountingAllocator &) = delete;

    void install(orrim_config_t *config) {
        config->allocator_context = this;
        config->allocate_function = &CountingAllocator::allocate;
        config->free_function = &CountingAllocator::release;
    }

    // The k-th allocation from now (1 for the next) returns null.
    void fail_allocation(int k) { fail_at_ = allocations_ + k; }

    int allocations() const { return allocations_; }
    size_t live_blocks() const { return live_.size(); }
    uint64_t live_bytes() const { return live_bytes_; }
    const std::map<uintptr_t, uint64_t> &blocks() const { return live_; }

    // The block that holds [pointer, pointer + bytes), or 0.
    uintptr_t block_holding(const void *pointer, int bytes) const {
        const auto address = reinterpret_cast<uintptr_t>(pointer);
        auto found = live_.upper_bound(address);
        if (found == live_.begin()) {
            return 0;
        }
        --found;
        if (bytes < 0 || address + static_cast<uint64_t>(bytes) > found->first + found->second) {
            return 0;
        }
        return found->first;
    }

    static void *allocate(void *context, uint64_t bytes) {
        auto *self = static_cast<CountingAllocator *>(context);
        FUZZ_CHECK(self != nullptr && self->magic_ == kMagic);
        ++self->allocations_;
        if (self->allocations_ == self->fail_at_) {
            return nullptr;
        }
        void *block = std::malloc(bytes == 0 ? 1 : bytes);
        FUZZ_CHECK(block != nullptr);
        self->live_[reinterpret_cast<uintptr_t>(block)] = bytes;
        self->live_bytes_ += bytes;
        return block;
    }

    static void release(void *context, void *block) {
        auto *self = static_cast<CountingAllocator *>(context);
        FUZZ_CHECK(self != nullptr && self->magic_ == kMagic);
        auto found = self->live_.find(reinterpret_cast<uintptr_t>(block));
        FUZZ_CHECK(found != self->live_.end());  // foreign pointer or double free
        self->live_bytes_ -= found->second;
        self->live_.erase(found);
        std::free(block);
    }

private:
    static constexpr uint32_t kMagic = 0x6f72726d;
    uint32_t magic_ = kMagic;
    int allocations_ = 0;
    int fail_at_ = 0;
    uint64_t live_bytes_ = 0;
    std::map<uintptr_t, uint64_t> live_;
};

// A log sink that counts the messages and checks their shape, so that the
// targets run the library's logging paths at the debug level: the library
// always passes ("%s", text), and every text is one tagged line.
struct LogCounter {
    static int &messages() {
        static int count = 0;
        return count;
    }
    static int sink(const char *format, ...) {
        FUZZ_CHECK(std::strcmp(format, "%s") == 0);
        va_list arguments;
        va_start(arguments, format);
        const char *text = va_arg(arguments, const char *);
        va_end(arguments);
        const size_t length = std::strlen(text);
        FUZZ_CHECK(length >= 2 && text[0] == '[' && text[length - 1] == '\n');
        ++messages();
        return 0;
    }
    static void install(int level) {
        orrim_set_printf_function(&LogCounter::sink);
        orrim_log_level(level);
    }
};

}  // namespace fuzz_support
