#include "dlassist.h"

int main(int argc, char **argv)
{
    return dlassist_main(argc, argv);
}
