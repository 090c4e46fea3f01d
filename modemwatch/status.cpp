// Placeholder.
#include "lib_at_daemon.h"
void query_3g_status() {}
void parse_status_answer(const char *) {}
int get_signal_strength(int, uint32_t, uint32_t, const char *, long, long) { return -1; }
int get_3g_network_name(int, uint32_t, uint32_t, const char *, char *name, size_t size)
{
    if (size > 0)
        name[0] = '\0';
    return -1;
}
