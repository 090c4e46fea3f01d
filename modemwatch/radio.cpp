// Placeholder.
#include "lib_at_daemon.h"
void set_band_selection(int, uint32_t, uint32_t, const char *, const char *) {}
void set_prefer_mode(int, uint32_t, uint32_t, const char *, const char *) {}
void set_network_select(int, int, const char *) {}
