// Placeholder.
#include "lib_at_daemon.h"
int mw_run(const char *const[], int) { return -1; }
int mw_write_file(const char *, const char *) { return -1; }
