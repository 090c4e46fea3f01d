#include "wireless.h"

int main(int argc, char **argv)
{
    return clisync_main(argc, argv);
}
