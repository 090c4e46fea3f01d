/* A small device library for the tree tests: instance listers with fixed
 * answers, loaded with dlopen like the real libboard.so. */
#include "board.h"

/* The agent hands as many ints as the table's max; each lister below serves
 * tables whose max is at least its count. */
static void fill(int *ids, const int *numbers, int count)
{
    for (int i = 0; i < count; ++i)
        ids[i] = numbers[i];
}

/* Instances 1 and 2. */
int tdev_inst_two(int *ids, int *locate)
{
    (void)locate;
    static const int numbers[] = {1, 2};
    fill(ids, numbers, 2);
    return 0;
}

/* No instance: serves tables of any max, 0 included. */
int tdev_inst_none(int *ids, int *locate)
{
    (void)ids;
    (void)locate;
    return 0;
}

/* Gaps in the array: only 7 and then 3 are instances. */
int tdev_inst_sparse(int *ids, int *locate)
{
    (void)locate;
    static const int numbers[] = {0, 7, 0, 3};
    fill(ids, numbers, 4);
    return 0;
}

/* One instance whose number is the outer instance number plus 4, so that the
 * result shows which locate the library was given. */
int tdev_inst_outer_plus(int *ids, int *locate)
{
    ids[0] = locate[0] + 4;
    return 0;
}

/* The same number twice. */
int tdev_inst_dup(int *ids, int *locate)
{
    (void)locate;
    static const int numbers[] = {4, 4};
    fill(ids, numbers, 2);
    return 0;
}

int tdev_inst_fail(int *ids, int *locate)
{
    (void)ids;
    (void)locate;
    return -1;
}
