#pragma once
// Marks a function on the path of every transaction. The compiler gathers such functions
// in one part of the code, so that a request after an idle spell, with caches and address
// translations gone cold, touches a few pages of code instead of dozens. In ELF builds
// that part is a section of its own, whose bounds the linker publishes, so the platform
// layer can bring all of it into the caches at once when a wait ends (see hot_code.h).

#if defined(__GNUC__) && defined(__ELF__)
#define HOT_PATH [[gnu::hot, gnu::section("quenlith_hot")]]
#elif defined(__GNUC__)
#define HOT_PATH [[gnu::hot]]
#else
#define HOT_PATH
#endif
