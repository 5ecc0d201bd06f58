// Linked into every test program.
//
// libgomp is not built with the thread sanitizer: it cannot see the ordering its barriers give to the
// point-cloud steps' parallel loops and reports accesses across a region's end as races.  Reports with
// an OpenMP runtime frame in a stack are dropped; every other race stays checked.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libgomp.so\n";
}
#endif
