// Placeholder.
#include "lib_at_daemon.h"
int get_card_model_name(int, const char *, uint32_t, uint32_t, long, long) { return -1; }
int get_modem_info(int, int) { return 0; }
