/* The device library of the RPC benchmark: one getter per parameter type
 * letter (benchdev_get_<letter>) with a fixed, plausible value, and the
 * instance listers the generated parameter files name. Sets succeed and
 * change nothing. */
#include "board.h"

#include <stdint.h>
#include <string.h>

static int put_int(int op, void *value, int32_t v)
{
    if (op == BOARD_GET)
        memcpy(value, &v, sizeof v);
    return 0;
}

static int put_text(int op, void *value, const char *text)
{
    if (op == BOARD_GET)
        memcpy(value, text, strlen(text) + 1);
    return 0;
}

int benchdev_get_s(int op, void *value, int *locate)
{
    (void)locate;
    return put_text(op, value, "bench-value");
}

int benchdev_get_B(int op, void *value, int *locate)
{
    (void)locate;
    return put_text(op, value, "YmVuY2g=");
}

int benchdev_get_u(int op, void *value, int *locate)
{
    (void)locate;
    return put_int(op, value, 123456);
}

int benchdev_get_i(int op, void *value, int *locate)
{
    (void)locate;
    return put_int(op, value, -42);
}

int benchdev_get_b(int op, void *value, int *locate)
{
    (void)locate;
    return put_int(op, value, 1);
}

int benchdev_get_d(int op, void *value, int *locate)
{
    (void)locate;
    return put_int(op, value, 1700000000); /* 2023-11-14T22:13:20 */
}

/* obj_instance_func: no instance. */
int bench_no_instances(int *ids, int *locate)
{
    (void)ids;
    (void)locate;
    return 0;
}

/* obj_instance_func: instance 1 of every table (every max is at least 1). */
int bench_one_instance(int *ids, int *locate)
{
    (void)locate;
    ids[0] = 1;
    return 0;
}

/* obj_instance_func: instances 1 to 16 of every outermost table (no owner
 * instance in locate), instance 1 of the tables inside an instance. */
int bench_top_instances(int *ids, int *locate)
{
    const int n = locate != 0 && locate[0] != 0 ? 1 : 16;
    for (int i = 0; i < n; ++i)
        ids[i] = i + 1;
    return 0;
}
