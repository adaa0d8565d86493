/*
 * Backs the library's allocate and free hooks with malloc and free, and keeps the accounts that
 * tests read afterwards. Both hooks first pass their context through checked(), which looks the
 * pointer up in a process-wide registry that constructors fill and destructors empty. A recognised
 * call updates the counters, the map of live blocks and, while enabled, the event list of its
 * allocator; an unrecognised one is counted in the registry and goes straight to malloc or free.
 * Since install() hands out this object's address, the allocator must outlive whatever still calls
 * its hooks.
 */
#include "support/recording_allocator.h"

#include <cstdlib>
#include <set>

namespace orrim_test {
namespace {

// The live allocators, so that a context is checked without reading
// through it, and how many of them abort on misuse.
struct Registry {
    std::set<const RecordingAllocator *> live;
    int aborting = 0;
    int wrong_contexts = 0;
};

// Built on first use, so an allocator that is itself a static object still finds the registry
// constructed.
Registry &registry() {
    static Registry instance;
    return instance;
}

}  // namespace

RecordingAllocator::RecordingAllocator(OnMisuse on_misuse) : on_misuse_(on_misuse) {
    registry().live.insert(this);
    registry().aborting += on_misuse == OnMisuse::abort ? 1 : 0;
}

RecordingAllocator::~RecordingAllocator() {
    for (const auto &[address, bytes] : live_) {
        std::free(reinterpret_cast<void *>(address));
    }
    registry().live.erase(this);
    registry().aborting -= on_misuse_ == OnMisuse::abort ? 1 : 0;
}

void RecordingAllocator::install(orrim_config_t *config) {
    config->allocator_context = this;
    config->allocate_function = &RecordingAllocator::allocate;
    config->free_function = &RecordingAllocator::release;
}

int RecordingAllocator::wrong_contexts() { return registry().wrong_contexts; }

bool RecordingAllocator::owns(const void *block) const {
    return live_.count(reinterpret_cast<uintptr_t>(block)) != 0;
}

uintptr_t RecordingAllocator::block_holding(const void *pointer, int bytes) const {
    const auto address = reinterpret_cast<uintptr_t>(pointer);
    auto found = live_.upper_bound(address);
    if (bytes < 0 || found == live_.begin()) {
        return 0;
    }
    // upper_bound gave the first block that starts after the address, so the one before it is the
    // sole candidate. With a block at 1000 of 64 bytes, pointer 1010 with 54 bytes ends at 1064
    // and fits; 55 bytes gives 0.
    --found;
    if (address + static_cast<uint64_t>(bytes) > found->first + found->second) {
        return 0;
    }
    return found->first;
}

RecordingAllocator *RecordingAllocator::checked(void *context) {
    auto *self = static_cast<RecordingAllocator *>(context);
    Registry &r = registry();
    if (r.live.count(self) != 0) {
        return self;
    }
    ++r.wrong_contexts;
    report_misuse(r.aborting > 0 ? OnMisuse::abort : OnMisuse::record,
                  "allocator hook called with a context that is no live RecordingAllocator");
    return nullptr;
}

void RecordingAllocator::note(const Event &event) {
    if (keep_events_) {
        events_.push_back(event);
    }
}

void RecordingAllocator::misuse(const char *what) {
    report_misuse(on_misuse_, what);
    if (first_misuse_.empty()) {
        first_misuse_ = what;
    }
}

void *RecordingAllocator::take_block(uint64_t bytes) {
    // malloc(0) may return null, which the library would take as failure.
    void *block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) {
        // Not the code's fault: recorded only as the failed allocation.
        report_misuse(on_misuse_, "malloc failed");
        return nullptr;
    }
    live_[reinterpret_cast<uintptr_t>(block)] = bytes;
    live_bytes_ += bytes;
    if (live_bytes_ > peak_bytes_) {
        peak_bytes_ = live_bytes_;
    }
    return block;
}

void *RecordingAllocator::allocate(void *context, uint64_t bytes) {
    RecordingAllocator *self = checked(context);
    if (self == nullptr) {
        return std::malloc(bytes);
    }
    // Counted before the test below, because fail_at_ holds an absolute call number: after 5
    // calls, fail_allocation(1) stores 6, which the next call reaches.
    ++self->allocations_;
    const bool injected =
        self->fail_always_ || (self->fail_at_ != 0 && self->allocations_ == self->fail_at_);
    void *block = injected ? nullptr : self->take_block(bytes);
    self->note({true, block, bytes});
    return block;
}

void RecordingAllocator::release(void *context, void *block) {
    RecordingAllocator *self = checked(context);
    if (self == nullptr) {
        std::free(block);
        return;
    }
    ++self->frees_;
    // Noted before the ownership check, so a foreign free appears in the events too.
    self->note({false, block, 0});
    const auto found = self->live_.find(reinterpret_cast<uintptr_t>(block));
    if (found == self->live_.end()) {
        ++self->foreign_frees_;
        self->misuse("free of a block that was not allocated or already freed");
        return;
    }
    // The hook receives no size, so it has to come from the map before the entry is erased.
    self->live_bytes_ -= found->second;
    self->live_.erase(found);
    std::free(block);
}

}  // namespace orrim_test
