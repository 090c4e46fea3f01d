// modemwatch: the USB modem monitor, one daemon per modem.
#include "modemwatch.h"

int main(int argc, char **argv) { return modemwatch_main(argc, argv); }
