// cxx_runtime.cpp: a private copy of the one libstdc++ helper that would pin
// the wheels to a new libstdc++.
//
// From GCC 11 on, std::allocator<T>::allocate calls
// std::__throw_bad_array_new_length, which libstdc++ exports only under
// GLIBCXX_3.4.29 (GCC 11).  A module that imports it does not load on a
// system with an older libstdc++, such as the GCC 8 of RHEL 8 and
// manylinux_2_28.  This definition is hidden and weak, so each module binds
// its calls to its own copy and nothing is exported or imported under that
// version; it throws the same exception type, whose type information has been
// in libstdc++ since GCC 4.9.
#include <new>

#if defined(__GLIBCXX__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE >= 11

namespace std {

__attribute__((weak, visibility("hidden"), noreturn)) void
__throw_bad_array_new_length() {
  throw bad_array_new_length();
}

}  // namespace std

#endif
