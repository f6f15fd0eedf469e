// Whether a process's resident memory tells what it holds. A sanitizer's
// allocator keeps freed memory in quarantine, so in such a build it does
// not: tests check bounds on resident memory in the normal build only.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentMemoryTells = false;
#else
inline constexpr bool kResidentMemoryTells = true;
#endif
#else
inline constexpr bool kResidentMemoryTells = true;
#endif
