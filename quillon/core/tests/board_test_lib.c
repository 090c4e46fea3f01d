/* Tiny device libraries for the start-up tests, built three ways:
 *   board_ok:     everything the start-up calls, all succeeding;
 *   board_nosym:  BOARD_NO_INIT_CFGDB, without init_cfgdb;
 *   board_fail:   BOARD_INIT_CFGDB_FAILS, init_cfgdb returns -1. */

#ifndef BOARD_NO_INIT_CFGDB
int init_cfgdb(void)
{
#ifdef BOARD_INIT_CFGDB_FAILS
    return -1;
#else
    return 0;
#endif
}
#endif

/* install: 1 = not the first start. */
int dev_install(void) { return 1; }

/* PortMapping add/delete: a new instance is always number 1. */
int dev_portmapping(int op, int *inout, int *locate)
{
    (void)locate;
    if (op == 0)
        *inout = 1;
    return 0;
}

/* A text getter for the fixtures' parameters. */
int dev_get_text(int op, void *value, int *locate)
{
    (void)locate;
    if (op == 0)
        ((char *)value)[0] = '\0';
    return 0;
}
