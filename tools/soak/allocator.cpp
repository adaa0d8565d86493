#include "allocator.h"

#include <cstdio>
#include <cstdlib>

namespace soak {

CountingAllocator *CountingAllocator::from(void *context) {
    auto *self = static_cast<CountingAllocator *>(context);
    if (self == nullptr || self->magic_ != kMagic) {
        // Nothing sensible can be counted: the hook got another context.
        std::fprintf(stderr, "orrim-soak: FAIL: allocator hook called with a foreign context\n");
        std::abort();
    }
    return self;
}

void *CountingAllocator::allocate(void *context, uint64_t bytes) {
    CountingAllocator *self = from(context);
    // malloc(0) may return null, which the library would take as failure.
    void *block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) {
        return nullptr;
    }
    ++self->allocations_;
    self->blocks_[block] = bytes;
    self->live_bytes_ += bytes;
    if (self->live_bytes_ > self->peak_bytes_) {
        self->peak_bytes_ = self->live_bytes_;
    }
    return block;
}

void CountingAllocator::release(void *context, void *pointer) {
    CountingAllocator *self = from(context);
    if (pointer == nullptr) {
        return;
    }
    const auto found = self->blocks_.find(pointer);
    if (found == self->blocks_.end()) {
        // Freeing it would corrupt the heap; keep it and report.
        if (self->misuse_.empty()) {
            self->misuse_ = "free of a block that was not allocated or already freed";
        }
        return;
    }
    ++self->frees_;
    self->live_bytes_ -= found->second;
    self->blocks_.erase(found);
    std::free(pointer);
}

}  // namespace soak
