// Test helper: reads and writes keys of the configuration database under
// $ROUTER_ROOT.
//   cfgdb_put KEY int VALUE | KEY str TEXT | KEY get-int
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgdb.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: cfgdb_put KEY int VALUE | KEY str TEXT | KEY get-int\n");
        return 2;
    }
    const unsigned int key = static_cast<unsigned int>(strtoul(argv[1], nullptr, 0));
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0) {
        fprintf(stderr, "open_cfgdb: %d\n", h);
        return 1;
    }
    int rc = 0;
    if (strcmp(argv[2], "int") == 0 && argc == 4) {
        const int v = atoi(argv[3]);
        rc = write_cfgdb(h, key, &v, 4, CDB_W_ZERO);
    } else if (strcmp(argv[2], "str") == 0 && argc == 4) {
        rc = write_cfgdb(h, key, argv[3], static_cast<int>(strlen(argv[3]) + 1), CDB_W_ZERO);
    } else if (strcmp(argv[2], "get-int") == 0) {
        int v = 0;
        rc = read_cfgdb(h, key, &v, 4, CDB_R_ZERO);
        printf("%d\n", v);
    } else {
        rc = -1;
    }
    close_cfgdb(h);
    return rc < 0 ? 1 : 0;
}
