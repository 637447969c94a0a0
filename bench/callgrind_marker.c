/* callgrind_marker.c: lets the benchmark process mark its intervals for
 * callgrind (a no-op when not running under valgrind). */
#include <valgrind/callgrind.h>

void bench_zero(void) { CALLGRIND_ZERO_STATS; }

void bench_dump(void) { CALLGRIND_DUMP_STATS; }
