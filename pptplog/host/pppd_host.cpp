// A small stand-in for pppd that loads a plug-in the way pppd does: it
// checks the plug-in's pppd_version against its own, calls plugin_init,
// parses the pppd options (the plug-in's own among them) and fires the ip-up
// and ip-down notifiers.
//
//   pppd_host [-V version] [-u user] [-i ifname] [-w] [-e events] [-H] pppd-options...
//
// -u and -i set peer_authname and ifname; -w prints "ready" and waits for a
// line on standard input before the events; -e fires them in order ('u'
// ip-up, 'd' ip-down); -H lists the added options with their help texts.
// Exit statuses follow pppd: 2 for an option error, 1 for a plug-in that
// cannot be loaded.
#include <dlfcn.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fixed_str.h"
#include "pppd_plugin.h"

// pppd's globals as plug-ins see them. The host runs one thread; nothing
// guards them.
extern "C" {
__attribute__((visibility("default"))) char peer_authname[PPPD_MAXNAMELEN];
__attribute__((visibility("default"))) char ifname[PPPD_MAXIFNAMELEN];
__attribute__((visibility("default"))) int debug;
__attribute__((visibility("default"))) struct notifier *ip_up_notifier;
__attribute__((visibility("default"))) struct notifier *ip_down_notifier;
}

namespace {

constexpr int kExitOptionError = 2;
constexpr int kExitFatal = 1;

// Option tables added by plug-ins, in the order they came. Single thread.
std::vector<option_t *> *added_options;

struct HostArgs {
    const char *version;
    const char *events;
    bool wait;
    bool list;
};

option_t *find_option(const char *name)
{
    for (option_t *table : *added_options)
        for (option_t *o = table; o->name != nullptr; ++o)
            if (std::strcmp(o->name, name) == 0)
                return o;
    return nullptr;
}

// pppd's number_option: strtoul in the option's base; only an argument
// without any digits is refused.
bool number_option(const char *arg, uint32_t *value, int base)
{
    char *end = nullptr;
    unsigned long v = std::strtoul(arg, &end, base);
    if (end == arg) {
        std::fprintf(stderr, "pppd_host: invalid numeric parameter '%s'\n", arg);
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

bool set_option(option_t *o, const char *arg)
{
    o->source = "command line";
    switch (o->type) {
    case o_bool:
        *static_cast<int *>(o->addr) = static_cast<int>(o->flags & 0xff);
        return true;
    case o_uint32: {
        uint32_t v;
        if (!number_option(arg, &v, 16))
            return false;
        *static_cast<uint32_t *>(o->addr) = v;
        return true;
    }
    case o_int: {
        uint32_t v;
        if (!number_option(arg, &v, 0))
            return false;
        *static_cast<int *>(o->addr) = static_cast<int>(v);
        return true;
    }
    case o_string:
        if ((o->flags & OPT_STATIC) != 0 && o->upper_limit > 0) {
            copy_field(static_cast<char *>(o->addr), static_cast<size_t>(o->upper_limit), arg);
            return true;
        }
        std::fprintf(stderr, "pppd_host: option %s: only static strings are supported\n", o->name);
        return false;
    default:
        std::fprintf(stderr, "pppd_host: option %s: type %d not supported\n", o->name, o->type);
        return false;
    }
}

int load_plugin(const char *path, const char *version)
{
    void *h = dlopen(path, RTLD_GLOBAL | RTLD_NOW);
    if (h == nullptr) {
        std::fprintf(stderr, "pppd_host: couldn't load plugin %s: %s\n", path, dlerror());
        return -1;
    }
    const auto *vers = static_cast<const char *>(dlsym(h, "pppd_version"));
    if (vers == nullptr || std::strcmp(vers, version) != 0) {
        std::fprintf(stderr, "pppd_host: Plugin %s is for pppd version %s, this is %s\n", path,
                     vers != nullptr ? vers : "unknown", version);
        return -1;
    }
    auto init = reinterpret_cast<void (*)()>(dlsym(h, "plugin_init"));
    if (init == nullptr) {
        std::fprintf(stderr, "pppd_host: %s has no initialization entry point\n", path);
        return -1;
    }
    std::fprintf(stderr, "pppd_host: plugin %s loaded.\n", path);
    init();
    return 0;
}

// Parses pppd options in order; a plug-in's options count from its load on.
int parse_pppd_options(int argc, char **argv, const char *version)
{
    for (int i = 0; i < argc; ++i) {
        const char *word = argv[i];
        if (std::strcmp(word, "debug") == 0) {
            debug = 1;
            continue;
        }
        const bool is_plugin = std::strcmp(word, "plugin") == 0;
        option_t *o = is_plugin ? nullptr : find_option(word);
        if (!is_plugin && o == nullptr) {
            std::fprintf(stderr, "pppd_host: unrecognized option '%s'\n", word);
            return kExitOptionError;
        }
        const bool takes_arg = is_plugin || o->type != o_bool;
        if (takes_arg && i + 1 >= argc) {
            std::fprintf(stderr, "pppd_host: too few parameters for option %s\n", word);
            return kExitOptionError;
        }
        if (is_plugin) {
            if (load_plugin(argv[++i], version) != 0)
                return kExitFatal;
        } else if (!set_option(o, takes_arg ? argv[++i] : nullptr)) {
            return kExitOptionError;
        }
    }
    return 0;
}

void fire(struct notifier *chain)
{
    for (struct notifier *n = chain; n != nullptr; n = n->next)
        n->func(n->arg, 0);
}

void free_chain(struct notifier **chain)
{
    while (*chain != nullptr) {
        struct notifier *next = (*chain)->next;
        std::free(*chain);
        *chain = next;
    }
}

int host_main(int argc, char **argv)
{
    HostArgs args{PPTPLOG_PPPD_VERSION, "", false, false};
    int c;
    while ((c = getopt(argc, argv, "+V:u:i:we:H")) != -1) {
        switch (c) {
        case 'V':
            args.version = optarg;
            break;
        case 'u':
            copy_field(peer_authname, sizeof peer_authname, optarg);
            break;
        case 'i':
            copy_field(ifname, sizeof ifname, optarg);
            break;
        case 'w':
            args.wait = true;
            break;
        case 'e':
            args.events = optarg;
            break;
        case 'H':
            args.list = true;
            break;
        default:
            std::fputs("usage: pppd_host [-V version] [-u user] [-i ifname] [-w] [-e events] [-H] options...\n",
                       stderr);
            return kExitOptionError;
        }
    }
    std::vector<option_t *> tables;
    added_options = &tables;
    int rc = parse_pppd_options(argc - optind, argv + optind, args.version);
    if (rc == 0 && args.list)
        for (option_t *table : tables)
            for (option_t *o = table; o->name != nullptr; ++o)
                std::printf("%s\t%s\n", o->name, o->description);
    if (rc == 0 && args.wait) {
        std::puts("ready");
        std::fflush(stdout);
        char line[16];
        if (std::fgets(line, sizeof line, stdin) == nullptr)
            rc = kExitFatal;
    }
    for (const char *e = args.events; rc == 0 && *e != '\0'; ++e) {
        if (*e == 'u')
            fire(ip_up_notifier);
        else if (*e == 'd')
            fire(ip_down_notifier);
    }
    free_chain(&ip_up_notifier);
    free_chain(&ip_down_notifier);
    added_options = nullptr;
    std::fflush(stdout);
    return rc;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void add_options(option_t *options)
{
    added_options->push_back(options);
}

__attribute__((visibility("default"))) void add_notifier(struct notifier **chain, notify_func func, void *arg)
{
    // pppd puts a new notifier at the head of the chain.
    auto *n = static_cast<struct notifier *>(std::malloc(sizeof(struct notifier)));
    if (n == nullptr)
        return;
    n->next = *chain;
    n->func = func;
    n->arg = arg;
    *chain = n;
}

__attribute__((visibility("default"))) void notice(const char *fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    std::fputs("notice: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}
}

int main(int argc, char **argv)
{
    return host_main(argc, argv);
}
