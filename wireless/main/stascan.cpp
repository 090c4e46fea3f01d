#include "wireless.h"

int main(int argc, char **argv)
{
    return stascan_main(argc, argv);
}
