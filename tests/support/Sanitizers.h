#pragma once
// TIVALO_ADDRESS_SANITIZER is 1 in a build with AddressSanitizer, which
// replaces the allocator and some system calls, else 0; gcc and clang say so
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
