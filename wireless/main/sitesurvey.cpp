#include "wireless.h"

int main(int argc, char **argv)
{
    return sitesurvey_main(argc, argv);
}
