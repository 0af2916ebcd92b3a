#pragma once

// Memory figures mean nothing under AddressSanitizer: freed blocks wait in
// its quarantine and every allocation has shadow memory beside it. Tests
// that bound a process's memory check the bound only without it.
namespace quillmoor::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace quillmoor::test
