// sitesurvey: starts a site survey on the first radio when none has been
// run, and copies the driver's scan result into the survey table.
#include <unistd.h>

#include <cstdio>

#include "cfgdb.h"
#include "router_root.h"
#include "survey.h"
#include "wireless.h"
#include "wl_common.h"

namespace {

constexpr unsigned int kKeySurveyEnable = 0x10018;
constexpr unsigned int kKeySurveyDone = 0x460001;
constexpr SurveyKeys kSurveyFirst = {
    {0x80461000, 0x80464000, 0x80462000, 0x80465000, 0x80466000, 0x80467000, 0x80463000, 0x80468000, 0x80469000}};

} // namespace

int sitesurvey_main(int, char **)
{
    int handle = survey_open_db();
    if (handle < 0)
        return 0;
    uint32_t enable = 0;
    int rc = read_cfgdb(handle, kKeySurveyEnable, &enable, sizeof enable, CDB_R_ZERO);
    if (rc < 0 && rc != CDB_RC_NOID) {
        close_cfgdb(handle);
        return -1;
    }
    char name[kIfnameField];
    if (survey_read_ifname(handle, name) != 0) {
        close_cfgdb(handle);
        return -1;
    }
    uint32_t done = 0;
    (void)read_cfgdb(handle, kKeySurveyDone, &done, sizeof done, CDB_R_ZERO);
    if (done == 0) {
        if (!is_plain_ifname(name)) {
            report_bad_ifname(kKeyIfnameSecond, name);
            close_cfgdb(handle);
            return -1;
        }
        (void)run_iwpriv_set(name, "SiteSurvey=1");
        sleep(2);
    }
    if (enable != 0) {
        char path[4096];
        if (radio_proc_path(path, sizeof path, 0, "scanap_list") != 0 || survey_copy(handle, path, &kSurveyFirst) < 0)
            std::printf("3.Can't open %s \n", path);
    }
    close_cfgdb(handle);
    return 0;
}
