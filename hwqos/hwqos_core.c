/*
 * hwqos command core. Commands are upper-case keywords followed by fields
 * separated by ",":
 *
 *   RATE,download,upload,wantype
 *   DELETE,n
 *   ADD,type,value,action,argument,class,n,protocol,second,port
 *   ADDAND,type,value,action,argument,class,n,type2,value2,protocol,second,port
 *
 * Every field is checked before anything is changed: a command is carried out
 * whole or not at all. Kernel coding rules apply here (declarations first, no
 * library calls), since the file is built into the module as it is.
 */
#include "hwqos_core.h"

#ifndef NULL
#define NULL ((void *)0)
#endif

/* State of the module; guarded by hwqos_lock in the kernel (see hwqos_core.h). */
static HwqosState qos;
static const int pri_arr[8] = {0, 7, 6, 5, 3, 2, 1, 0};

/* Switch registers. */
#define REG_ACL_OP 0x400     /* operation: 0x80000000 | table << 8 | entry */
#define REG_ACL_DATA 0x404   /* data words w0-w4 at 0x404-0x414 */
#define REG_TAG 0x44c
#define REG_LIMITER 0xa00    /* limiter i at 0xa00 + 8 i and 0xa04 + 8 i */
#define ACL_RULE_TABLE 0
#define ACL_MASK_TABLE 1
#define ACL_RESULT_TABLE 2

#define MAX_RATE 10000000u   /* kbit/s; keeps the limiter arithmetic in 32 bits */
#define RATE_FIELD 0x7fffu   /* rate field of the port and limiter registers, below their flags */
#define MAX_NUMBER 0x7fffffffu
#define DELETE_ALL 99        /* DELETE of records 0 to DELETE_ALL_LAST */
#define DELETE_ALL_LAST 64

#define COUNT_OF(table) (sizeof(table) / sizeof((table)[0]))

enum MatchType {
    MATCH_UNKNOWN,
    MATCH_IP,
    MATCH_TCPPORT,
    MATCH_UDPPORT,
    MATCH_DSCP,
    MATCH_TOS,
    MATCH_PHY,
    MATCH_MAC,
    MATCH_VID,
    MATCH_VLANPRI,
    MATCH_ETHERTYPE
};

enum Action { ACTION_UNKNOWN, ACTION_DROP, ACTION_PRI, ACTION_MARKING, ACTION_TAG, ACTION_MAXR };

/* Pattern and mask words of one ACL entry. */
typedef struct AclPattern {
    int used;            /* a criterion of this kind was given */
    int phy;             /* source ports from a PHY criterion */
    unsigned int phy_map;
    unsigned int pat[5];
    unsigned int mask[5];
} AclPattern;

/* One ADD or ADDAND command, checked and decoded. */
typedef struct AddCommand {
    int n;
    int known;           /* every match type and the action are known */
    enum Action action;
    unsigned int arg;
    AclPattern ip;       /* IPv4-kind criteria */
    AclPattern mac;      /* MAC-kind criteria */
} AddCommand;

/* ---- text helpers ---------------------------------------------------- */

/* Cuts the next ","-separated field out of *cursor (like strsep); NULL when none is left. */
static char *next_field(char **cursor)
{
    char *start = *cursor;
    char *p;

    if (start == NULL)
        return NULL;
    for (p = start; *p != '\0' && *p != ','; p++)
        ;
    if (*p == ',') {
        *p = '\0';
        *cursor = p + 1;
    } else {
        *cursor = NULL;
    }
    return start;
}

static int text_equal(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

static int starts_with(const char *text, const char *prefix)
{
    while (*prefix != '\0') {
        if (*text != *prefix)
            return 0;
        text++;
        prefix++;
    }
    return 1;
}

/* Unsigned decimal number of at least one digit and at most max; NULL: missing field. */
static int parse_dec(const char *s, unsigned int max, unsigned int *out)
{
    unsigned int v = 0;

    if (s == NULL || *s == '\0')
        return -1;
    for (; *s != '\0'; s++) {
        unsigned int d;

        if (*s < '0' || *s > '9')
            return -1;
        d = (unsigned int)(*s - '0');
        if (d > max || v > (max - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    *out = v;
    return 0;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* Exactly digits hexadecimal digits. */
static int parse_hex_fixed(const char *s, int digits, unsigned int *out)
{
    unsigned int v = 0;
    int i;

    for (i = 0; i < digits; i++) {
        int d = hex_digit(s[i]);

        if (d < 0)
            return -1;
        v = v << 4 | (unsigned int)d;
    }
    *out = v;
    return 0;
}

/* Hexadecimal number of 1 to 8 digits, with or without "0x". */
static int parse_hex(const char *s, unsigned int *out)
{
    int len = 0;

    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    while (s[len] != '\0')
        len++;
    if (len < 1 || len > 8)
        return -1;
    return parse_hex_fixed(s, len, out);
}

/* Dotted-decimal IPv4 address such as "192.168.1.2"; 0xc0a80102 for it. */
static int parse_ipv4(const char *s, unsigned int *out)
{
    unsigned int addr = 0;
    int part;

    for (part = 0; part < 4; part++) {
        unsigned int octet = 0;
        int digits = 0;

        while (*s >= '0' && *s <= '9' && digits < 3) {
            octet = octet * 10 + (unsigned int)(*s - '0');
            s++;
            digits++;
        }
        if (digits == 0 || octet > 255)
            return -1;
        addr = addr << 8 | octet;
        if (part < 3 && *s++ != '.')
            return -1;
    }
    if (*s != '\0')
        return -1;
    *out = addr;
    return 0;
}

/* MAC address "00:1A:2B:3C:4D:5E" into its six bytes. */
static int parse_mac(const char *s, unsigned int bytes[6])
{
    int i;

    for (i = 0; i < 6; i++) {
        if (parse_hex_fixed(s, 2, &bytes[i]) < 0)
            return -1;
        s += 2;
        if (*s != (i < 5 ? ':' : '\0'))
            return -1;
        s++;
    }
    return 0;
}

/* One name of a fixed list and its value. */
typedef struct NameValue {
    const char *name;
    int value;
} NameValue;

/* The value of name in table; fallback when it is not there. */
static int find_name(const NameValue *table, unsigned int count, const char *name, int fallback)
{
    unsigned int i;

    for (i = 0; i < count; i++)
        if (text_equal(name, table[i].name))
            return table[i].value;
    return fallback;
}

/* DSCP code point of a per-hop behaviour name. */
static unsigned int dscp_value(const char *name)
{
    static const NameValue names[] = {
        {"EF", 46},   {"CS1", 8},   {"CS2", 16},  {"CS3", 24},  {"CS4", 32},  {"CS5", 40},
        {"CS6", 48},  {"CS7", 56},  {"AF11", 10}, {"AF12", 12}, {"AF13", 14}, {"AF21", 18},
        {"AF22", 20}, {"AF23", 22}, {"AF31", 26}, {"AF32", 28}, {"AF33", 30}, {"AF41", 34},
        {"AF42", 36}, {"AF43", 38},
    };
    int value = find_name(names, COUNT_OF(names), name, -1);

    if (value >= 0)
        return (unsigned int)value;
    if (starts_with(name, "CS") || starts_with(name, "AF1") || starts_with(name, "AF2") ||
        starts_with(name, "AF3") || starts_with(name, "AF4"))
        return 0;
    return 46;
}

/* ---- switch programming --------------------------------------------- */

static void acl_write_table(unsigned int table, unsigned int entry, const unsigned int words[5])
{
    unsigned int i;

    for (i = 0; i < 5; i++)
        athrs27_mdio_write(REG_ACL_DATA + 4 * i, words[i]);
    athrs27_mdio_write(REG_ACL_OP, 0x80000000u | table << 8 | entry);
}

static void acl_program(unsigned int entry, const unsigned int pat[5], const unsigned int mask[5],
                        const unsigned int result[5])
{
    acl_write_table(ACL_RULE_TABLE, entry, pat);
    acl_write_table(ACL_MASK_TABLE, entry, mask);
    acl_write_table(ACL_RESULT_TABLE, entry, result);
}

static void acl_clear(unsigned int entry)
{
    static const unsigned int zero[5];

    acl_program(entry, zero, zero, zero);
}

/* ---- RATE ------------------------------------------------------------- */

static void rate_common_setup(void)
{
    static const unsigned int queue_regs[] = {0x664, 0x670, 0x67c, 0x688, 0x694, 0x6a0};
    unsigned int i;

    athrs27_mdio_write(0x30, athrs27_mdio_read(0x30) | 2);
    athrs27_mdio_write(0x9f0, 0);
    athrs27_mdio_write(0x9f4, 0xffffffffu);
    qos.wan_idx = 5;
    for (i = 0; i < COUNT_OF(queue_regs); i++)
        athrs27_mdio_write(queue_regs[i], 0x00070018);
    athrs27_mdio_write(0x810, 0x54332101);
    athrs27_mdio_write(0x814, 0x33221101);
    athrs27_mdio_write(0x830, 0x40841041);
    for (i = 0x834; i <= 0x848; i += 4)
        athrs27_mdio_write(i, 0x40041041);
}

/* A rate in register units, at most the field's largest value (about 1 Gbit/s). */
static unsigned int rate_field(unsigned int units)
{
    return units < RATE_FIELD ? units : RATE_FIELD;
}

static void port_egress_limit(unsigned int port, unsigned int limit)
{
    unsigned int base = 0x890 + 0x20 * port;

    athrs27_mdio_write(base + 0x1c, 0xa);
    athrs27_mdio_write(base + 0x18, 0x70);
    athrs27_mdio_write(base, limit);
}

/* RATE,download,upload,wantype: egress limits of the LAN ports and the WAN port. */
static int cmd_rate(char *cursor)
{
    unsigned int down, up, type;
    unsigned int p;

    if (parse_dec(next_field(&cursor), MAX_RATE, &down) < 0 ||
        parse_dec(next_field(&cursor), MAX_RATE, &up) < 0 ||
        parse_dec(next_field(&cursor), MAX_NUMBER, &type) < 0)
        return -1;

    qos.wantype = (int)type;
    if ((int)down != qos.rate_down_pre || (int)up != qos.rate_up_pre || (int)type != qos.wantype_pre) {
        qos.rate_down_pre = (int)down;
        qos.rate_up_pre = (int)up;
        qos.wantype_pre = (int)type;
        rate_common_setup();
    }
    for (p = 1; p <= 4; p++)
        port_egress_limit(p, 0x18438000u | rate_field(down >> 5));
    port_egress_limit((unsigned int)qos.wan_idx, 0x7fff0000u | rate_field(up >> 5));
    return 0;
}

/* ---- entry and limiter bookkeeping ----------------------------------- */

static int free_entries(void)
{
    int e, count = 0;

    for (e = 0; e < HWQOS_ENTRIES; e++)
        count += !qos.rule_in_use[e];
    return count;
}

/* The wanted entry when free, else the lowest free one, for record r; -1 when all are taken. */
static int take_entry(int wanted, int r)
{
    int e;

    if (wanted >= 0 && wanted < HWQOS_ENTRIES && !qos.rule_in_use[wanted]) {
        e = wanted;
    } else {
        for (e = 0; e < HWQOS_ENTRIES && qos.rule_in_use[e]; e++)
            ;
        if (e == HWQOS_ENTRIES)
            return -1;
    }
    qos.rule_in_use[e] = 1;
    qos.entry_owner[e] = r + 1;
    return e;
}

/* Clears every entry and frees every limiter that rules n and n + 128 took. */
static void delete_record(int n)
{
    RuleRecord *r = &qos.rule[n];
    int i;

    if (!r->in_use)
        return;
    for (i = 0; i < HWQOS_ENTRIES; i++) {
        if (qos.entry_owner[i] == n + 1) {
            acl_clear((unsigned int)i);
            qos.rule_in_use[i] = 0;
            qos.entry_owner[i] = 0;
        }
    }
    for (i = 0; i < HWQOS_LIMITERS; i++) {
        if (qos.limiter_owner[i] == n + 1) {
            qos.rate_in_use[i] = 0; /* its registers are left as they are */
            qos.limiter_owner[i] = 0;
        }
    }
    for (i = 0; i < 4; i++)
        r->entry[i] = 0;
    r->rate[0] = 0;
    r->rate[1] = 0;
    r->in_use = 0;
}

/* DELETE,n: rule record n (0-127), or records 0 to 64 for n = 99. */
static int cmd_delete(char *cursor)
{
    unsigned int n;
    int i;

    if (parse_dec(next_field(&cursor), HWQOS_ENTRIES - 1, &n) < 0)
        return -1;
    if (n == DELETE_ALL) {
        for (i = 0; i <= DELETE_ALL_LAST; i++)
            delete_record(i);
    } else {
        delete_record((int)n);
    }
    return 0;
}

/* ---- ADD and ADDAND -------------------------------------------------- */

static enum MatchType match_type(const char *name)
{
    static const NameValue types[] = {
        {"IP", MATCH_IP},       {"TCPPORT", MATCH_TCPPORT}, {"UDPPORT", MATCH_UDPPORT},
        {"DSCP", MATCH_DSCP},   {"TOS", MATCH_TOS},         {"PHY", MATCH_PHY},
        {"MAC", MATCH_MAC},     {"VID", MATCH_VID},         {"VLANPRI", MATCH_VLANPRI},
        {"ETHERTYPE", MATCH_ETHERTYPE},
    };

    return (enum MatchType)find_name(types, COUNT_OF(types), name, MATCH_UNKNOWN);
}

static int mac_kind(enum MatchType t)
{
    return t == MATCH_MAC || t == MATCH_VID || t == MATCH_VLANPRI || t == MATCH_ETHERTYPE;
}

/* Fields shared by the criteria of one command. */
typedef struct CommonFields {
    int class34;         /* class 3 or 4 */
    unsigned int protocol;
    const char *second;
    unsigned int port;
} CommonFields;

/* Adds one criterion to the IPv4 or MAC pattern of c; -1 for a bad operand. */
static int add_criterion(AddCommand *c, enum MatchType t, const char *value, const CommonFields *f)
{
    static const unsigned int ip_protocols[] = {0, 6, 17, 1}; /* selector 1 TCP, 2 UDP, 3 ICMP */
    AclPattern *p = mac_kind(t) ? &c->mac : &c->ip;
    unsigned int v, mask, port, b[6];

    if (t == MATCH_UNKNOWN) {
        c->known = 0;
        return 0;
    }
    p->used = 1;
    switch (t) {
    case MATCH_UNKNOWN:
        break;
    case MATCH_IP:
        if (parse_ipv4(value, &v) < 0 || parse_ipv4(f->second, &mask) < 0)
            return -1;
        p->pat[f->class34 ? 0 : 1] |= v;
        p->mask[f->class34 ? 0 : 1] |= mask;
        if (f->protocol >= 1 && f->protocol <= 3) {
            p->pat[2] |= ip_protocols[f->protocol];
            p->mask[2] |= 0xff;
        }
        return 0;
    case MATCH_TCPPORT:
    case MATCH_UDPPORT:
        port = f->port;
        if (port == 0 && parse_dec(value, 0xffff, &port) < 0)
            return -1;
        p->pat[2] |= t == MATCH_TCPPORT ? 6 : 17;
        if (f->class34) {
            p->pat[2] |= port << 16;
            p->mask[2] |= 0xffff00ffu;
        } else {
            p->pat[3] |= port;
            p->mask[3] |= 0x3ffff;
            p->mask[2] |= 0xff;
        }
        return 0;
    case MATCH_DSCP:
        p->pat[2] |= dscp_value(value) << 10;
        p->mask[2] |= 0xff00;
        return 0;
    case MATCH_TOS:
        if (parse_dec(value, 63, &v) < 0)
            return -1;
        p->pat[2] |= v << 10;
        p->mask[2] |= 0xff00;
        return 0;
    case MATCH_PHY:
        if (parse_dec(value, 7, &v) < 0)
            return -1;
        p->phy = 1;
        p->phy_map |= 1u << v;
        return 0;
    case MATCH_MAC:
        if (parse_mac(value, b) < 0)
            return -1;
        if (f->class34) {
            p->pat[2] |= b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
            p->pat[1] |= (b[4] << 8 | b[5]) << 16;
            p->mask[2] |= 0xffffffffu;
            p->mask[1] |= 0xffff0000u;
        } else {
            p->pat[0] |= b[2] << 24 | b[3] << 16 | b[4] << 8 | b[5];
            p->pat[1] |= b[0] << 8 | b[1];
            p->mask[0] |= 0xffffffffu;
            p->mask[1] |= 0x0000ffffu;
        }
        return 0;
    case MATCH_VID:
        if (parse_dec(value, 0xfff, &v) < 0)
            return -1;
        p->pat[3] |= v;
        p->mask[3] |= 0x0fff;
        return 0;
    case MATCH_VLANPRI:
        if (parse_dec(value, 7, &v) < 0)
            return -1;
        p->pat[3] |= v << 13;
        p->mask[3] |= 0xe000;
        return 0;
    case MATCH_ETHERTYPE:
        if (parse_hex_fixed(value, 4, &v) < 0 || value[4] != '\0')
            return -1;
        p->pat[3] |= v << 16;
        p->mask[3] |= 0xffff0000u;
        return 0;
    }
    return -1;
}

/* Action name and argument into c; -1 for a bad argument of a known action. */
static int parse_action(AddCommand *c, const char *name, const char *arg)
{
    static const struct {
        const char *name;
        enum Action action;
        unsigned int max; /* largest argument; DROP takes none */
    } actions[] = {
        {"DROP", ACTION_DROP, 0},   {"PRI", ACTION_PRI, 7},          {"MARKING", ACTION_MARKING, 255},
        {"TAG", ACTION_TAG, 0xfff}, {"MAXR", ACTION_MAXR, MAX_RATE}, {"BC", ACTION_MAXR, MAX_RATE},
    };
    unsigned int i;

    for (i = 0; i < COUNT_OF(actions); i++) {
        if (!text_equal(name, actions[i].name))
            continue;
        c->action = actions[i].action;
        if (c->action == ACTION_DROP)
            return 0;
        return parse_dec(arg, actions[i].max, &c->arg);
    }
    c->action = ACTION_UNKNOWN;
    c->known = 0;
    return 0;
}

/* Fields of ADD, in order; ADDAND has type2 and value2 after n. */
enum AddField { F_TYPE, F_VALUE, F_ACTION, F_ARG, F_CLASS, F_N, F_TYPE2, F_VALUE2 };

/* Reads the fields after the keyword into c; -1 when one is missing or malformed. */
static int parse_add(char *cursor, int with_second, AddCommand *c)
{
    const int count = with_second ? 11 : 9;
    const int tail = with_second ? 8 : 6; /* protocol, second, port */
    char *field[11];
    enum MatchType type[2];
    CommonFields f = {0, 0, NULL, 0};
    unsigned int class_no, n;
    int i, uses_protocol = 0, uses_port = 0;

    for (i = 0; i < count; i++) {
        field[i] = next_field(&cursor);
        if (field[i] == NULL)
            return -1;
    }
    type[0] = match_type(field[F_TYPE]);
    type[1] = with_second ? match_type(field[F_TYPE2]) : MATCH_UNKNOWN;
    /* Protocol, second and port belong to the types that use them; the others ignore them. */
    for (i = 0; i < 2; i++) {
        uses_protocol |= type[i] == MATCH_IP;
        uses_port |= type[i] == MATCH_TCPPORT || type[i] == MATCH_UDPPORT;
    }
    if (parse_dec(field[F_CLASS], MAX_NUMBER, &class_no) < 0 ||
        parse_dec(field[F_N], 2 * HWQOS_ENTRIES - 1, &n) < 0 ||
        (uses_protocol && parse_hex(field[tail], &f.protocol) < 0) ||
        (uses_port && parse_dec(field[tail + 2], 0xffff, &f.port) < 0))
        return -1;
    f.class34 = class_no == 3 || class_no == 4;
    f.second = field[tail + 1];
    c->n = (int)n;
    c->known = 1;
    if (parse_action(c, field[F_ACTION], field[F_ARG]) < 0 ||
        add_criterion(c, type[0], field[F_VALUE], &f) < 0)
        return -1;
    if (with_second && add_criterion(c, type[1], field[F_VALUE2], &f) < 0)
        return -1;
    return 0;
}

/* Takes the first free limiter for record rec at rate r and writes it; -1 when all are taken. */
static int take_limiter(unsigned int r, int rec)
{
    unsigned int v = rate_field((r * 8 + r / 2) / 32);
    int i;

    for (i = 0; i < HWQOS_LIMITERS && qos.rate_in_use[i] != 0; i++)
        ;
    if (i == HWQOS_LIMITERS)
        return -1;
    athrs27_mdio_write(REG_LIMITER + 8 * (unsigned int)i, 0x00038000u | v);
    athrs27_mdio_write(REG_LIMITER + 4 + 8 * (unsigned int)i, 0x00840000u);
    qos.rate_in_use[i] = 0x00038000u | v; /* the register value: never 0 while taken */
    qos.limiter_owner[i] = rec + 1;
    return i;
}

static void finish_pattern(AclPattern *p, int mac, int chained)
{
    p->pat[4] = p->phy ? p->phy_map : 0x7f;
    if (mac) {
        p->mask[4] = chained ? 0x89 : 0xc9;
    } else {
        p->mask[3] |= 0x00030000;
        p->mask[4] = chained ? 0x02 : 0xc2;
    }
}

static int cmd_add(char *cursor, int with_second)
{
    AddCommand c = {0};
    RuleRecord *r;
    int half, rec, e, e2 = -1, needed, limiter;
    unsigned int result[5] = {0, 0, 0, 0, 0};

    if (parse_add(cursor, with_second, &c) < 0)
        return -1;
    half = c.n >= HWQOS_ENTRIES;
    rec = c.n - half * HWQOS_ENTRIES;
    r = &qos.rule[rec];
    needed = c.ip.used && c.mac.used ? 2 : 1;
    if (free_entries() < needed)
        return -1;

    /*
     * A rule number still in use keeps its earlier rules programmed: the new
     * one takes other entries, and the record shows the newest. DELETE clears
     * them all.
     */
    e = take_entry(rec, rec);
    if (needed == 2)
        e2 = take_entry(e + 1, rec);
    r->in_use = 1;
    r->entry[2 * half] = e + 1;
    r->entry[2 * half + 1] = e2 + 1;
    r->rate[half] = 0;
    if (!c.known)
        return 0; /* the entries stay reserved until DELETE */

    switch (c.action) {
    case ACTION_DROP:
        result[2] = 0x000001c0;
        break;
    case ACTION_PRI:
        result[1] = 0x10000000u | (unsigned int)pri_arr[c.arg] << 25;
        break;
    case ACTION_MARKING:
        result[1] = 0x40 | c.arg >> 2;
        break;
    case ACTION_TAG:
        result[0] = c.arg << 16;
        result[1] = 0xe0001000u;
        athrs27_mdio_write(REG_TAG, 0x20d0);
        break;
    case ACTION_MAXR:
        /* With every limiter taken the entry is still programmed, without a limit. */
        limiter = take_limiter(c.arg, rec);
        if (limiter >= 0) {
            r->rate[half] = limiter + 1;
            result[2] = 0x4000 | (unsigned int)limiter << 9;
        }
        break;
    case ACTION_UNKNOWN:
        break;
    }

    if (needed == 2) {
        finish_pattern(&c.ip, 0, 1);
        finish_pattern(&c.mac, 1, 1);
    } else {
        finish_pattern(c.mac.used ? &c.mac : &c.ip, c.mac.used, 0);
    }
    if (c.action == ACTION_TAG) {
        c.ip.pat[4] = 0x01;
        c.mac.pat[4] = 0x01;
    }
    if (needed == 2) {
        acl_program((unsigned int)e, c.ip.pat, c.ip.mask, result);
        acl_program((unsigned int)e2, c.mac.pat, c.mac.mask, result);
    } else if (c.mac.used) {
        acl_program((unsigned int)e, c.mac.pat, c.mac.mask, result);
    } else {
        acl_program((unsigned int)e, c.ip.pat, c.ip.mask, result);
    }
    return 0;
}

/* ---- entry point ------------------------------------------------------- */

int hwqos_command(const char *data, unsigned long count)
{
    char *cursor = qos.buf;
    char *keyword;
    unsigned long i, len;

    if (count < 2 || count > HWQOS_CMD_MAX)
        return -1;
    for (i = 0; i < count; i++)
        qos.buf[i] = data[i];
    qos.buf[count] = '\0';
    /* The writer's newline ends the last field. */
    for (len = 0; qos.buf[len] != '\0'; len++)
        ;
    if (len > 0 && qos.buf[len - 1] == '\n')
        qos.buf[len - 1] = '\0';

    keyword = next_field(&cursor);
    if (text_equal(keyword, "RATE"))
        return cmd_rate(cursor);
    if (text_equal(keyword, "DELETE"))
        return cmd_delete(cursor);
    if (text_equal(keyword, "ADD"))
        return cmd_add(cursor, 0);
    if (text_equal(keyword, "ADDAND"))
        return cmd_add(cursor, 1);
    return 0;
}

const HwqosState *hwqos_state(void)
{
    return &qos;
}

void hwqos_reset(void)
{
    unsigned char *p = (unsigned char *)&qos;
    unsigned long i;

    for (i = 0; i < sizeof qos; i++)
        p[i] = 0;
}
