/*
 * Replays a command file against the command core and the fake switch and
 * prints the transcript that the virtual-machine test prints for the same file:
 *
 *   === cmd N            before the N-th command (each line, newline included, is one write)
 *   R|W REGISTER VALUE   the switch accesses of that command
 *   === read TEXT        what reading the proc file gives afterwards
 *
 * Blank lines and lines starting with "#" are skipped. "@reset" starts again
 * from the state at load (the VM reloads the module); other "@" lines are
 * echoed as "=== @..." and otherwise ignored.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fake_switch.h"
#include "hwqos_core.h"

int main(int argc, char **argv)
{
    FILE *in = argc > 1 ? fopen(argv[1], "r") : stdin;
    char *line = NULL;
    size_t cap = 0;
    ssize_t len;
    int n = 0;

    if (in == NULL) {
        perror(argv[1]);
        return 2;
    }
    fake_switch_reset();
    while ((len = getline(&line, &cap, in)) >= 0) {
        unsigned int i;

        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        if (len == 0 || line[0] == '#')
            continue;
        if (line[0] == '@') {
            printf("=== %s\n", line);
            if (strcmp(line, "@reset") == 0)
                hwqos_reset();
            continue;
        }
        printf("=== cmd %d\n", ++n);
        line[len] = '\n'; /* getline left room for the terminator */
        fake_switch_clear_log();
        (void)hwqos_command(line, (unsigned long)len + 1);
        for (i = 0; i < fake_switch_count(); i++) {
            const SwitchOp *op = &fake_switch_ops()[i];
            printf("%c %08x %08x\n", op->kind, op->reg, op->value);
        }
        printf("=== read %s\n", hwqos_state()->buf);
    }
    free(line);
    if (in != stdin)
        fclose(in);
    return fake_switch_overflowed() ? 1 : 0;
}
