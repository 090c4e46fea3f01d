// apdump: access-point statistics of the second radio; -C resets its counters.
#include "program_info.h"
#include "wireless.h"

namespace {

constexpr ProgramInfo kInfo = {
    "apdump",
    "Usage: apdump [-C | BSS_INDEX]\n"
    "Copies the access-point statistics and the access-point list of the second\n"
    "radio into the database (keys 0x80448000-0x80448100), or resets the\n"
    "driver's counters.\n"
    "\n"
    "Options:\n"
    "  -C         reset the counters: iwpriv NAME set ResetCounter=0\n"
    "  BSS_INDEX  only the entries of this BSS\n"
    "  --help     show this help\n"
    "  --version  show the version and the commit built from\n"
    "\n"
    "It reads the configuration database /var/cfgdb (the interface name NAME at\n"
    "key 0x8000F392: rai0 reads /proc/wlan1, any other /proc/wlan0) and the\n"
    "driver's /proc/wlanN/apinfo.\n",
};

} // namespace

int main(int argc, char **argv)
{
    const int info = program_info_answer(kInfo, argc, argv);
    if (info >= 0)
        return info;
    return apdump_main(argc, argv);
}
