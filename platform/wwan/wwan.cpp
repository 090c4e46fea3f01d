// Placeholder until the tty exchange lands.
#include "wwan.h"

int send_AT_command(const char *, const char *, char *answer, size_t answer_size, long, long)
{
    if (answer != nullptr && answer_size > 0)
        answer[0] = '\0';
    return -1;
}

int check_3g_card(unsigned int, unsigned int, const char *) { return 0; }

int is_bad_card_model_name(const char *name) { return name == nullptr || name[0] == '\0'; }
