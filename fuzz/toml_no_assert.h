#pragma once
// Included ahead of every source of the fuzz build (CMakeLists.txt, KORRIN_FUZZ). toml++ 3.3.0
// fails two of its own assertions on malformed text ("[ #" and the bytes EF B9 BF) where it
// goes on to report a parse error when built with NDEBUG, as Debian's shared library is. The
// fuzz build compiles the library into our objects, so its assertions are turned off here the
// way NDEBUG turns them off, and the targets report our faults rather than the library's.
#define TOML_ASSERT(expr) static_assert(true)
