// sitesurvey: site survey of the first radio.
#include "program_info.h"
#include "wireless.h"

namespace {

constexpr ProgramInfo kInfo = {
    "sitesurvey",
    "Usage: sitesurvey\n"
    "Starts a site survey on the first radio when none has been run (iwpriv NAME\n"
    "set SiteSurvey=1) and copies the driver's scan result into the survey table\n"
    "(keys 0x80461000-0x80469000).\n"
    "\n"
    "Options:\n"
    "  --help     show this help\n"
    "  --version  show the version and the commit built from\n"
    "\n"
    "It reads the configuration database /var/cfgdb (survey enable 0x10018,\n"
    "survey done 0x460001, the interface name NAME at key 0x8000F392) and the\n"
    "driver's /proc/wlan0/scanap_list.\n",
};

} // namespace

int main(int argc, char **argv)
{
    const int info = program_info_answer(kInfo, argc, argv);
    if (info >= 0)
        return info;
    return sitesurvey_main(argc, argv);
}
