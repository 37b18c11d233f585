// Font configuration keeps a cache for the life of the process, and under a real X server the
// session bus library keeps its connection buffers; neither is ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
