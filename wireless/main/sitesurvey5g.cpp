#include "wireless.h"

int main(int argc, char **argv)
{
    return sitesurvey5g_main(argc, argv);
}
