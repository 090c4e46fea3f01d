#include "cdbtool.h"

int main(int argc, char **argv)
{
    return cdbtool_main(argc, argv);
}
