/* A device library for the task tests: the task functions only note that
 * they ran, so no test reaches a real reboot, and one text parameter whose
 * value the test sets. */
#include <string.h>

#include "board.h"

/* The task functions called so far, each name followed by a blank. */
char tk_calls[1024];
/* What tk_diagnostic returns. */
int tk_diagnostic_result;
/* The value tk_text reads. */
char tk_value[64];

static int note(const char *name)
{
    const size_t used = strlen(tk_calls);
    const size_t len = strlen(name);
    if (used + len + 2 <= sizeof tk_calls) {
        memcpy(tk_calls + used, name, len);
        tk_calls[used + len] = ' ';
        tk_calls[used + len + 1] = '\0';
    }
    return 0;
}

int tk_reboot(void) { return note("reboot"); }

int tk_factory_reset(void) { return note("factory_reset"); }

int tk_diagnostic(void)
{
    note("diagnostic");
    return tk_diagnostic_result;
}

int tk_text(int op, void *value, int *locate)
{
    (void)locate;
    if (op != BOARD_GET)
        return 0;
    strncpy((char *)value, tk_value, BOARD_TEXT_SIZE - 1);
    return 0;
}
