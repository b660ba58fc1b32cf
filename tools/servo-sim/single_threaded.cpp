// Linked into servo-sim-scenario.so with Debian's static yaml-cpp. That archive is compiled for a
// program, not a shared object: it reads the C library's __libc_single_threaded directly, an access
// a module cannot make. This copy, local to the module, says "perhaps threaded" for good: the
// module's reference counts are then always atomic, as a threaded process needs.
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): stands in for the C library's flag
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
