#include "wireless.h"

int main(int argc, char **argv)
{
    return stadump_main(argc, argv);
}
