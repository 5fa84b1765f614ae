#pragma once

// For a test that forks thousands of children. Each fork copies the page
// tables of the whole process, and AddressSanitizer keeps freed memory
// mapped in its quarantine (256 MB by default) to catch late uses: once that
// fills, every fork takes several times as long. A smaller quarantine keeps
// forks quick and still holds back what was freed lately. ASAN_OPTIONS, when
// it names quarantine_size_mb, still decides. Include it in the test's one
// source file.

namespace TestSupport {
// Whether this build runs under AddressSanitizer, where even a quick fork
// costs tens of milliseconds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UnderAddressSanitizer = true;
#else
constexpr bool UnderAddressSanitizer = false;
#endif
#else
constexpr bool UnderAddressSanitizer = false;
#endif
} // namespace TestSupport

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}
#endif
#endif
