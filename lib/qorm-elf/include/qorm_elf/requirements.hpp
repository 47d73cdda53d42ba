#pragma once

// What the C++ headers need of the compiler and its standard library, checked before any of
// them is used so that a compiler lacking it stops with one line that names what is missing.
// A header including this one compiles its contents only under QORM_ELF_REQUIREMENTS_MET.
#if __has_include(<version>)
#include <version>
#endif

#if __cplusplus <= 202002L
#error "qorm_elf needs C++23: compile with -std=c++23"
#elif !defined(__cpp_lib_expected) || __cpp_lib_expected < 202202L
#error "qorm_elf needs std::expected (__cpp_lib_expected), which this standard library lacks"
#elif !defined(__cpp_lib_span) || __cpp_lib_span < 202002L
#error "qorm_elf needs std::span (__cpp_lib_span), which this standard library lacks"
#else
#define QORM_ELF_REQUIREMENTS_MET 1
#endif
