// dlassist: the download assistant.
#include "dlassist.h"
#include "program_info.h"

namespace {

constexpr ProgramInfo kInfo = {
    "dlassist",
    "Usage: dlassist [-a] [-d] [-s] [-t] [-r] [-g]\n"
    "The download assistant: queues, schedules, starts, retries and reports\n"
    "HTTP and FTP downloads to the USB storage. Each option runs one operation,\n"
    "in the order given; an unknown option ends the program with status 255.\n"
    "\n"
    "Options:\n"
    "  -d         add the new job of keys 0x801F0251 (job) and 0x801F0250 (type)\n"
    "  -a         apply the user's actions of key 0x801F0254 to listed jobs\n"
    "  -t         start due and queued jobs, retry failed ones, delete marked ones\n"
    "  -s         publish the running, waiting and scheduled lists and counts\n"
    "  -g         copy dl.log into the database (keys 0x1F0234, 0x1F0270...)\n"
    "  -r         restart the running jobs after a reboot\n"
    "  --help     show this help\n"
    "  --version  show the version and the commit built from\n"
    "\n"
    "It reads and writes the configuration database /var/cfgdb, the job and\n"
    "list files below /var/usb/C/.dlas and the downloads in /var/usb/C/Downloads\n"
    "(created at every start), the downloaders' pid files in /var/run/.dl, and\n"
    "starts the downloader /usr/sbin/wget.\n",
};

} // namespace

int main(int argc, char **argv)
{
    const int info = program_info_answer(kInfo, argc, argv);
    if (info >= 0)
        return info;
    return dlassist_main(argc, argv);
}
