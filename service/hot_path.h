#pragma once
// Marks a function on the path of every transaction. The compiler gathers such functions
// in one part of the code, so that a request after an idle spell, with caches and address
// translations gone cold, touches a few pages of code instead of dozens.

#if defined(__GNUC__)
#define HOT_PATH [[gnu::hot]]
#else
#define HOT_PATH
#endif
