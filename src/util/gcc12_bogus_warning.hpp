#pragma once

// GCC 12, at -O2 and above, warns of faults inside libstdc++ that are not there: an overlapping
// copy inside std::string where a string is built from a literal and another string or is given
// a short literal (-Wrestrict, GCC bug 105329), and a member of a temporary aggregate holding a
// std::string or a std::optional that "may be used uninitialized" (-Wmaybe-uninitialized, GCC
// bug 80635 and its kin). These silence the one named warning for the one statement that draws
// it, on GCC 12 only:
//
//     KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wrestrict")
//     return "." + name + ".part";
//     KESTRINO_GCC12_BOGUS_WARNING_END
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define KESTRINO_PRAGMA_TEXT_(text) _Pragma(#text)
#define KESTRINO_GCC12_BOGUS_WARNING_BEGIN(warning) \
    _Pragma("GCC diagnostic push") KESTRINO_PRAGMA_TEXT_(GCC diagnostic ignored warning)
#define KESTRINO_GCC12_BOGUS_WARNING_END _Pragma("GCC diagnostic pop")
#else
#define KESTRINO_GCC12_BOGUS_WARNING_BEGIN(warning)
#define KESTRINO_GCC12_BOGUS_WARNING_END
#endif
