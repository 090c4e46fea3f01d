// quillon-notify: hands one message to the agent's local change channel.
//
//   quillon-notify COMMAND [ARGUMENT...]
//
// The words are joined with single blanks into the message text, e.g.
//   quillon-notify 2 InternetGatewayDevice.DeviceInfo.ProvisioningCode
// Exit status: 0 queued, 1 the queue could not take it, 2 bad usage.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "CLI.h"
#include "program_info.h"
#include "router_root.h"

namespace {

constexpr ProgramInfo kInfo = {
    "quillon-notify",
    "Usage: quillon-notify COMMAND [ARGUMENT...]\n"
    "Hands one message to the agent's local change channel, the message queue\n"
    "keyed by /etc/Quillon/conf/param.xml (the file must exist; nothing else is\n"
    "read). The words are joined with single blanks, at most 255 characters.\n"
    "\n"
    "Commands:\n"
    "  1                  the ACS location changed\n"
    "  2 PATH...          these parameters changed\n"
    "  3 LEVEL MODE SIZE MODULE\n"
    "                     the agent's log level, output, size (quillon -L -M -S) and\n"
    "                     module (0: every module)\n"
    "  4 N                attempts per Inform\n"
    "  5 N                the periodic inform interval\n"
    "  6 PATH N...        instance N was added under the object PATH\n"
    "  7 PATH...          these instances were removed\n"
    "  8 N                periodic inform enable\n"
    "  9 N                periodic inform phase (seconds since the epoch)\n"
    "\n"
    "Options:\n"
    "  --help     show this help\n"
    "  --version  show the version and the commit built from\n"
    "\n"
    "Exit status: 0 queued, 1 the queue refused it, 2 bad usage.\n",
};

// Joins the words into text (size bytes); -1 when they do not fit whole.
int join_words(int count, char **words, char *text, size_t size)
{
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const size_t n = strlen(words[i]);
        const size_t sep = i > 0 ? 1 : 0;
        if (used + sep + n + 1 > size)
            return -1;
        if (sep != 0)
            text[used++] = ' ';
        memcpy(text + used, words[i], n);
        used += n;
    }
    text[used] = '\0';
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int info = program_info_answer(kInfo, argc, argv);
    if (info >= 0)
        return info;
    if (argc < 2) {
        fprintf(stderr, "usage: quillon-notify COMMAND [ARGUMENT...]\n");
        return 2;
    }
    CliMsg msg{};
    msg.mtype = 1;
    if (join_words(argc - 1, argv + 1, msg.mtext, sizeof msg.mtext) != 0) {
        fprintf(stderr, "quillon-notify: the message is longer than %d characters\n", CLI_MSG_TEXT_SIZE - 1);
        return 2;
    }
    char path[PATH_MAX];
    if (router_path(path, sizeof path, CLI_MSGQ_FILE) != 0) {
        fprintf(stderr, "quillon-notify: path too long\n");
        return 1;
    }
    const key_t key = ftok(path, CLI_MSGQ_PROJ);
    if (key == -1) {
        fprintf(stderr, "quillon-notify: %s: %s\n", path, strerror(errno));
        return 1;
    }
    // Created as the agent creates it, so a message sent first waits for it.
    const int id = msgget(key, IPC_CREAT);
    if (id < 0 || msgsnd(id, &msg, strlen(msg.mtext) + 1, IPC_NOWAIT) != 0) {
        fprintf(stderr, "quillon-notify: message queue: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
