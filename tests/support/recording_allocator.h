// A recording allocator for tests: counts and orders every allocate and free
// call, checks that each call carries this allocator's own context, checks
// that every freed block was allocated here, and can be told to fail the
// k-th allocation.

#pragma once

#include <orrim.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace orrim_test {

class RecordingAllocator {
public:
    struct Event {
        bool is_allocation;
        void *block;
        uint64_t bytes;
    };

    RecordingAllocator() { live_allocators().insert(this); }
    ~RecordingAllocator() {
        for (auto &[block, bytes] : live_) {
            std::free(block);
        }
        live_allocators().erase(this);
    }
    RecordingAllocator(const RecordingAllocator &) = delete;
    RecordingAllocator &operator=(const RecordingAllocator &) = delete;

    // Points a configuration at this allocator.
    void install(orrim_config_t *config) {
        config->allocator_context = this;
        config->allocate_function = &RecordingAllocator::allocate;
        config->free_function = &RecordingAllocator::release;
    }

    // The k-th allocation from now (1 for the next) returns null; 0 disarms.
    void fail_allocation(int k) { fail_at_ = k == 0 ? 0 : allocations_ + k; }
    void fail_from_now_on(bool fail) { fail_always_ = fail; }

    int allocations() const { return allocations_; }
    int frees() const { return frees_; }
    size_t live_blocks() const { return live_.size(); }
    uint64_t live_bytes() const {
        uint64_t total = 0;
        for (auto &[block, bytes] : live_) {
            total += bytes;
        }
        return total;
    }
    bool owns(void *block) const { return live_.count(block) != 0; }
    const std::vector<Event> &events() const { return events_; }
    void clear_events() { events_.clear(); }
    // Frees of blocks this allocator never handed out (or freed twice).
    int foreign_frees() const { return foreign_frees_; }
    // Calls whose context was not a live RecordingAllocator.
    static int &wrong_contexts() {
        static int count = 0;
        return count;
    }

    static void *allocate(void *context, uint64_t bytes) {
        auto *self = checked(context);
        if (self == nullptr) {
            return std::malloc(bytes);
        }
        ++self->allocations_;
        if (self->fail_always_ || (self->fail_at_ != 0 && self->allocations_ == self->fail_at_)) {
            self->events_.push_back({true, nullptr, bytes});
            return nullptr;
        }
        void *block = std::malloc(bytes == 0 ? 1 : bytes);
        self->live_[block] = bytes;
        self->events_.push_back({true, block, bytes});
        return block;
    }

    static void release(void *context, void *block) {
        auto *self = checked(context);
        if (self == nullptr) {
            std::free(block);
            return;
        }
        ++self->frees_;
        self->events_.push_back({false, block, 0});
        auto found = self->live_.find(block);
        if (found == self->live_.end()) {
            ++self->foreign_frees_;
            return;
        }
        self->live_.erase(found);
        std::free(block);
    }

private:
    static std::set<RecordingAllocator *> &live_allocators() {
        static std::set<RecordingAllocator *> allocators;
        return allocators;
    }
    static RecordingAllocator *checked(void *context) {
        auto *self = static_cast<RecordingAllocator *>(context);
        if (live_allocators().count(self) == 0) {
            ++wrong_contexts();
            return nullptr;
        }
        return self;
    }

    int allocations_ = 0;
    int frees_ = 0;
    int fail_at_ = 0;
    bool fail_always_ = false;
    int foreign_frees_ = 0;
    std::map<void *, uint64_t> live_;
    std::vector<Event> events_;
};

}  // namespace orrim_test
