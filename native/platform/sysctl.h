// Stand-in for the system's hardware queries by name (sysctlbyname). Two queries are known:
// "hw.optional.arm64", a 32-bit integer that is 1 when the hardware can run arm64 code, and
// "hw.memsize", the installed memory in bytes as a 64-bit integer. They answer from the running
// machine: "hw.optional.arm64" is 1 on an arm64 machine and fails on any other as it does on an Intel
// Mac (a test override drives the other cases, for instance the x86-64 code of an Apple Silicon
// machine running under Rosetta); "hw.memsize" is the physical memory sysconf reports. All functions
// are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace omb::platform::sysctl {

// Reads the value named `name` into `value`, whose size in bytes `*size` gives; on success returns 0
// and sets `*size` to the value's size. With a null `value` only the size is reported. Fails with -1
// and errno ENOENT for an unknown name or a value this machine lacks, ENOMEM when the buffer is too
// small, EINVAL for a null name or size.
int by_name(const char* name, void* value, std::size_t* size);

// Makes `name` answer `value` (or fail with ENOENT when `value` is empty) instead of the machine, as
// a 32-bit or a 64-bit value.
void override_for_testing(const std::string& name, std::optional<std::int32_t> value);
void override_u64_for_testing(const std::string& name, std::optional<std::uint64_t> value);
// Drops every override.
void reset_for_testing();

}  // namespace omb::platform::sysctl
