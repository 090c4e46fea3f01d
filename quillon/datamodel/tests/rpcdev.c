/* A device library for the RPC tests whose answers the test sets: values,
 * set results, object results and the ParameterKey result are plain
 * globals reached through rdev_control. */
#include "board.h"

#include <string.h>

static int int_value = 7;       /* what rdev_int reads */
static int set_result = 0;      /* what every set returns */
static int obj_result = 0;      /* what rdev_obj returns */
static int key_result = 0;      /* what rdev_paramkey returns */
static int next_instance = 3;   /* the number rdev_obj delivers on add */
static int writes = 0;          /* sets and object calls seen */
static int reads = 0;           /* parameter gets seen */
static char last_key[64];

/* which: 0 int value, 1 set result, 2 object result, 3 key result, 4 next
 * instance; value < -1000 only reads. Returns the old value. which 5 gives
 * the number of writes, 6 copies the last key into *text, 7 the number of
 * reads. */
int rdev_control(int which, int value, char *text)
{
    int *slot = 0;
    switch (which) {
    case 0: slot = &int_value; break;
    case 1: slot = &set_result; break;
    case 2: slot = &obj_result; break;
    case 3: slot = &key_result; break;
    case 4: slot = &next_instance; break;
    case 5: return writes;
    case 7: return reads;
    case 6:
        if (text != 0)
            memcpy(text, last_key, sizeof last_key);
        return 0;
    default: return -1;
    }
    int old = *slot;
    if (value > -1000)
        *slot = value;
    return old;
}

int rdev_int(int op, void *value, int *locate)
{
    (void)locate;
    if (op == BOARD_GET) {
        ++reads;
        memcpy(value, &int_value, sizeof int_value);
        return 0;
    }
    ++writes;
    memcpy(&int_value, value, sizeof int_value);
    return set_result;
}

int rdev_text(int op, void *value, int *locate)
{
    (void)locate;
    if (op == BOARD_GET) {
        ++reads;
        memcpy(value, "text<&>", sizeof "text<&>");
        return 0;
    }
    ++writes;
    return set_result;
}

/* The longest text a get may deliver: BOARD_TEXT_SIZE - 1 characters. */
int rdev_big(int op, void *value, int *locate)
{
    (void)locate;
    if (op != BOARD_GET)
        return -1;
    ++reads;
    memset(value, 'v', BOARD_TEXT_SIZE - 1);
    ((char *)value)[BOARD_TEXT_SIZE - 1] = '\0';
    return 0;
}

int rdev_fail(int op, void *value, int *locate)
{
    (void)op;
    (void)value;
    (void)locate;
    return -1;
}

int rdev_paramkey(int op, void *value, int *locate)
{
    (void)op;
    (void)locate;
    size_t n = strnlen((const char *)value, sizeof last_key - 1);
    memcpy(last_key, value, n);
    last_key[n] = '\0';
    return key_result;
}

int rdev_obj(int op, int *inout, int *locate)
{
    (void)locate;
    ++writes;
    if (op == BOARD_ADD && obj_result >= 0 && obj_result <= 1)
        *inout = next_instance;
    return obj_result;
}

/* Instances 1 and 2: for tables whose max is at least 2. */
int rdev_inst(int *ids, int *locate)
{
    (void)locate;
    for (int i = 0; i < 2; ++i)
        ids[i] = i + 1;
    return 0;
}
