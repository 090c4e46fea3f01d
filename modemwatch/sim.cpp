// Placeholder.
#include "lib_at_daemon.h"
int open_3g_connection(int, int) { return -1; }
int read_imsi(int, uint32_t, uint32_t, const char *, char *, size_t) { return -1; }
