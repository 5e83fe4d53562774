#pragma once
// TIVALO_ADDRESS_SANITIZER is 1 in a build with AddressSanitizer, which
// replaces the allocator and some system calls, else 0;
// TIVALO_THREAD_SANITIZER likewise for ThreadSanitizer. gcc and clang say so
// in different ways.
#if defined(__SANITIZE_ADDRESS__)
#define TIVALO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TIVALO_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TIVALO_ADDRESS_SANITIZER
#define TIVALO_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define TIVALO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TIVALO_THREAD_SANITIZER 1
#endif
#endif
#ifndef TIVALO_THREAD_SANITIZER
#define TIVALO_THREAD_SANITIZER 0
#endif
