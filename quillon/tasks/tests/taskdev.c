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

/* Transfers: the flash size downsys reports; downpar takes a file that
 * begins with "GOOD" as of the kind announced (kind + 1); the writers note
 * their call and keep what they were given, and return tk_write_result;
 * upfig and uplog hand out tk_upload_text. */
int tk_flash_size = 4096;
int tk_write_result;
char tk_written[8192];
int tk_written_len;
char tk_upload_text[10240];

int tk_downsys(void) { return tk_flash_size; }

int tk_downkil(void) { return 0; }

int tk_downpar(char *data, int length, int kind)
{
    return length >= 4 && memcmp(data, "GOOD", 4) == 0 ? kind + 1 : 0;
}

static int keep(const char *name, const char *data, int length)
{
    note(name);
    tk_written_len = length;
    if (length > 0 && (size_t)length <= sizeof tk_written)
        memcpy(tk_written, data, (size_t)length);
    return tk_write_result;
}

int tk_taskwst(char *data, int length) { return keep("taskwst", data, length); }
int tk_taskweb(char *data, int length) { return keep("taskweb", data, length); }
int tk_taskfla(char *data, int length) { return keep("taskfla", data, length); }

int tk_upfig(char *buffer, int size)
{
    strncpy(buffer, tk_upload_text, (size_t)size - 1);
    return 0;
}

int tk_uplog(char *buffer, int size) { return tk_upfig(buffer, size); }
