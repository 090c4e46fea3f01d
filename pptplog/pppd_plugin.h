/* The part of pppd's plug-in interface that pptplog uses: the options
 * table, the ip-up and ip-down notifier chains, and a few of pppd's globals
 * and log functions. The layouts follow the pppd 2.4 binary interface; pppd
 * itself (or the test host) defines every symbol declared here.
 */
#ifndef PPTPLOG_PPPD_PLUGIN_H
#define PPTPLOG_PPPD_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of pppd's name buffers. */
#define PPPD_MAXNAMELEN 256  /* peer_authname */
#define PPPD_MAXIFNAMELEN 32 /* ifname */

/* How pppd reads an option's argument. */
enum opt_type {
    o_special_noarg,
    o_special,
    o_bool,
    o_int,
    o_uint32, /* an unsigned 32-bit number, read in base 16 */
    o_string,
    o_wild
};

/* o_string with this flag: addr is a char array of upper_limit bytes that
 * receives the argument cut to fit. */
#define OPT_STATIC 0x2000

/* One option; a table ends with an entry whose name is null. pppd fills in
 * source, priority and winner while it parses. */
typedef struct {
    const char *name;
    enum opt_type type;
    void *addr;
    const char *description;
    unsigned int flags;
    void *addr2;
    int upper_limit;
    int lower_limit;
    const char *source;
    short int priority;
    short int winner;
} option_t;

typedef void (*notify_func)(void *arg, int value);

struct notifier {
    struct notifier *next;
    notify_func func;
    void *arg;
};

/* Notifier chains: fired when the link's IP layer comes up and goes down. */
extern struct notifier *ip_up_notifier;
extern struct notifier *ip_down_notifier;

void add_notifier(struct notifier **chain, notify_func func, void *arg);
void add_options(option_t *options);

extern char peer_authname[]; /* PPPD_MAXNAMELEN bytes: the authenticated peer */
extern char ifname[];        /* PPPD_MAXIFNAMELEN bytes: the PPP interface, such as ppp0 */
extern int debug;            /* pppd's debug option */

void notice(const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif
