// The accounting allocator of the tests, the fuzz targets and orrim-soak, for
// the library's allocate and free hooks. It knows every live block, its size
// and its address range; counts and orders every call; checks that each call
// carries the context of a live RecordingAllocator and that each freed block
// is one it handed out; and can be told to fail chosen allocations.
//
// Misuse (see misuse.h) is a free of a block this allocator does not hold
// (a foreign pointer, a double free or null) and a call whose context is no
// live RecordingAllocator:
// - recorded: a foreign free is counted in foreign_frees() and described in
//   first_misuse(), and the block is left alone (freeing it could corrupt
//   the heap); a wrong context is counted in wrong_contexts() and served by
//   malloc and free.
// - aborted: either stops the process, and so does malloc running out. A
//   wrong context aborts when any live allocator was made with
//   OnMisuse::abort.
// When malloc runs out under OnMisuse::record the hook returns null like a
// failed allocation.
//
// Not thread-safe: one thread drives every allocator of a process.

#pragma once

#include <orrim.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/misuse.h"

namespace orrim_test {

class RecordingAllocator {
public:
    // One call, in order. A failed allocation has a null block; a free has
    // bytes 0.
    struct Event {
        bool is_allocation;
        void *block;
        uint64_t bytes;
    };

    explicit RecordingAllocator(OnMisuse on_misuse = OnMisuse::record);
    // Frees whatever the code under test left allocated.
    ~RecordingAllocator();
    RecordingAllocator(const RecordingAllocator &) = delete;
    RecordingAllocator &operator=(const RecordingAllocator &) = delete;

    // Points a configuration's allocator at this one.
    void install(orrim_config_t *config);

    // The hooks themselves; `context` must be a RecordingAllocator.
    static void *allocate(void *context, uint64_t bytes);
    static void release(void *context, void *block);

    // The k-th allocation from now (1 for the next) returns null; 0 disarms.
    void fail_allocation(int k) { fail_at_ = k == 0 ? 0 : allocations_ + k; }
    // While set, every allocation returns null.
    void fail_from_now_on(bool fail) { fail_always_ = fail; }

    // Calls, failed ones included.
    int64_t allocations() const { return allocations_; }
    int64_t frees() const { return frees_; }

    size_t live_blocks() const { return live_.size(); }
    uint64_t live_bytes() const { return live_bytes_; }
    // The most bytes live at once since construction.
    uint64_t peak_bytes() const { return peak_bytes_; }
    bool owns(const void *block) const;
    // Live blocks by start address, with their requested sizes.
    const std::map<uintptr_t, uint64_t> &blocks() const { return live_; }
    // The start of the live block that holds [pointer, pointer + bytes), or 0.
    uintptr_t block_holding(const void *pointer, int bytes) const;

    // Every call since construction or the last clear_events(). Long runs
    // turn the record off.
    const std::vector<Event> &events() const { return events_; }
    void clear_events() { events_.clear(); }
    void keep_events(bool keep) { keep_events_ = keep; }

    // Frees of blocks this allocator did not hold, and what the first was.
    int64_t foreign_frees() const { return foreign_frees_; }
    const std::string &first_misuse() const { return first_misuse_; }
    // Calls, process-wide, whose context was no live RecordingAllocator.
    static int wrong_contexts();

private:
    static RecordingAllocator *checked(void *context);
    void *take_block(uint64_t bytes);
    void note(const Event &event);
    void misuse(const char *what);

    OnMisuse on_misuse_;
    int64_t allocations_ = 0;
    int64_t frees_ = 0;
    int64_t fail_at_ = 0;
    bool fail_always_ = false;
    bool keep_events_ = true;
    int64_t foreign_frees_ = 0;
    uint64_t live_bytes_ = 0;
    uint64_t peak_bytes_ = 0;
    std::map<uintptr_t, uint64_t> live_;
    std::vector<Event> events_;
    std::string first_misuse_;
};

}  // namespace orrim_test
