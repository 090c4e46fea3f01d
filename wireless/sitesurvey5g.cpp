// sitesurvey5g: runs a site survey on the second radio and copies the scan
// result, its count and the done flag into the survey table.
#include <unistd.h>

#include <cstdio>

#include "cfgdb.h"
#include "survey.h"
#include "wireless.h"
#include "wl_common.h"

namespace {

constexpr unsigned int kKeySurveyCount = 0x8045a000;
constexpr unsigned int kKeySurveyDone = 0x80459000;
constexpr SurveyKeys kSurveySecond = {
    {0x80451000, 0x80454000, 0x80452000, 0x80455000, 0x80456000, 0x80457000, 0x80453000, 0x80458000, 0x8045b000}};

} // namespace

int sitesurvey5g_main(int, char **)
{
    int handle = survey_open_db();
    if (handle < 0)
        return -1;
    char name[kIfnameField];
    if (survey_read_ifname(handle, name) != 0) {
        close_cfgdb(handle);
        return -1;
    }
    (void)run_iwpriv_set("rai0", "SiteSurvey=1");
    sleep(4);
    char path[4096];
    int count = -1;
    if (radio_proc_path(path, sizeof path, 1, "scanap_list") == 0)
        count = survey_copy(handle, path, &kSurveySecond);
    if (count < 0) {
        std::printf("%s:%s open failure\n", "Scan", path);
        close_cfgdb(handle);
        return 0;
    }
    (void)write_u32(handle, kKeySurveyCount, static_cast<uint32_t>(count));
    (void)write_u32(handle, kKeySurveyDone, 1);
    close_cfgdb(handle);
    return 0;
}
