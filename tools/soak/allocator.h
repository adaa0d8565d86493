// An allocator for the endpoint's allocate/free hooks that knows every block
// it handed out, so that a leak, a double free or a foreign pointer at exit
// is a verification failure rather than a silent one.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace soak {

class CountingAllocator {
public:
    static void *allocate(void *context, uint64_t bytes);
    static void release(void *context, void *pointer);

    uint64_t allocations() const { return allocations_; }
    uint64_t frees() const { return frees_; }
    uint64_t live_blocks() const { return blocks_.size(); }
    uint64_t live_bytes() const { return live_bytes_; }
    uint64_t peak_bytes() const { return peak_bytes_; }
    // The first misuse seen, or empty.
    const std::string &misuse() const { return misuse_; }

private:
    static CountingAllocator *from(void *context);

    // Guards against the library passing some other context back to us.
    static constexpr uint64_t kMagic = 0x6F7272696D736F6Bull;
    uint64_t magic_ = kMagic;
    uint64_t allocations_ = 0;
    uint64_t frees_ = 0;
    uint64_t live_bytes_ = 0;
    uint64_t peak_bytes_ = 0;
    std::unordered_map<void *, uint64_t> blocks_;
    std::string misuse_;
};

}  // namespace soak
