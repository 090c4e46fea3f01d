#include "wireless.h"

int main(int argc, char **argv)
{
    return apdump_main(argc, argv);
}
