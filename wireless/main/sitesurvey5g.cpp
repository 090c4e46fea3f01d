// sitesurvey5g: site survey of the second radio.
#include "program_info.h"
#include "wireless.h"

namespace {

constexpr ProgramInfo kInfo = {
    "sitesurvey5g",
    "Usage: sitesurvey5g\n"
    "Runs a site survey on the second radio (iwpriv rai0 set SiteSurvey=1) and\n"
    "copies the scan result, its count (key 0x8045A000) and the done flag\n"
    "(0x80459000) into the survey table (keys 0x80451000-0x8045B000).\n"
    "\n"
    "Options:\n"
    "  --help     show this help\n"
    "  --version  show the version and the commit built from\n"
    "\n"
    "It reads the configuration database /var/cfgdb (the interface name at key\n"
    "0x8000F392) and the driver's /proc/wlan1/scanap_list.\n",
};

} // namespace

int main(int argc, char **argv)
{
    const int info = program_info_answer(kInfo, argc, argv);
    if (info >= 0)
        return info;
    return sitesurvey5g_main(argc, argv);
}
