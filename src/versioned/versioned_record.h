// The records a program allocates and the library may lengthen within one
// SONAME: struct_bytes, their first field, holds the size of the record the
// program was compiled with, and the library reads and writes no byte past
// it. Header-only, for each library that has such a record.

#pragma once

#include <cstdint>
#include <cstring>

namespace orrim::detail {

// This version's record from a caller's of any size: the caller's bytes
// that this version knows, and the defaults for the fields an older header
// lacks. A newer header's fields are left out.
template <typename Record>
Record read_versioned_record(const Record &caller, const Record &defaults) {
    Record result = defaults;
    const uint64_t bytes =
        caller.struct_bytes < sizeof result ? caller.struct_bytes : sizeof result;
    std::memcpy(&result, &caller, static_cast<size_t>(bytes));
    result.struct_bytes = sizeof result;
    return result;
}

// The defaults into a caller's record of struct_bytes bytes: this version's
// fields that fit, 0 in a newer header's, nothing past struct_bytes.
template <typename Record>
void write_versioned_record(Record *caller, uint64_t struct_bytes, const Record &defaults) {
    const uint64_t known = struct_bytes < sizeof defaults ? struct_bytes : sizeof defaults;
    auto *bytes = reinterpret_cast<unsigned char *>(caller);
    std::memcpy(bytes, &defaults, static_cast<size_t>(known));
    std::memset(bytes + known, 0, static_cast<size_t>(struct_bytes - known));
    caller->struct_bytes = struct_bytes;
}

}  // namespace orrim::detail
