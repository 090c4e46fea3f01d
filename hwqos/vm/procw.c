/*
 * Writes to the hwqos proc file the way the virtual-machine test needs, each
 * command in exactly one write(2):
 *
 *   procw FILE -script COMMANDS  the transcript of a command file (below)
 *   procw FILE -n N              one write of N (>= 10) bytes: "RATE,1,1," zeros, newline
 *   procw FILE -short            a write of one byte
 *   procw FILE -badptr           a write from an unmapped address
 *   procw FILE -nobody TEXT      TEXT written after dropping root
 *
 * Single writes print "write N: ok M", "write N: ERRNO-NAME" or "open: ERRNO-NAME".
 * The transcript has the format of hwqos_replay: for each command "=== cmd N",
 * the switch accesses from /proc/athrs27_log, and "=== read TEXT". "@reset"
 * reloads the module; "@race PROCS ITER" runs PROCS writers at once and checks
 * their switch accesses (on standard error).
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *const switch_log = "/proc/athrs27_log";

static const char *errno_name(int e)
{
    switch (e) {
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    default: return strerror(e);
    }
}

static void write_once(const char *path, const void *data, size_t len, int quiet)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0) {
        printf("open: %s\n", errno_name(errno));
        return;
    }
    ssize_t n = write(fd, data, len);
    if (!quiet) {
        if (n < 0)
            printf("write %zu: %s\n", len, errno_name(errno));
        else
            printf("write %zu: ok %zd\n", len, n);
    }
    close(fd);
}

static void write_line(const char *path, const char *text, int quiet)
{
    size_t len = strlen(text);
    char *line = malloc(len + 2);
    if (line == NULL)
        exit(1);
    memcpy(line, text, len);
    line[len] = '\n';
    write_once(path, line, len + 1, quiet);
    free(line);
}

/* Copies a file to standard output; drop_newline: without its last newline. */
static void print_file(const char *path, int drop_newline)
{
    static char text[1 << 21];
    size_t len = 0;
    ssize_t n;
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("open %s: %s\n", path, errno_name(errno));
        return;
    }
    while (len < sizeof text && (n = read(fd, text + len, sizeof text - len)) > 0)
        len += (size_t)n;
    close(fd);
    if (drop_newline && len > 0 && text[len - 1] == '\n')
        len--;
    fwrite(text, 1, len, stdout);
}

/* Each process owns rules 16 k to 16 k + 15 and adds and deletes them in turn. */
static void race(const char *path, int procs, int iters)
{
    fflush(stdout);
    for (int k = 0; k < procs; k++) {
        if (fork() == 0) {
            char cmd[128];
            for (int i = 0; i < iters; i++) {
                int n = 16 * k + i % 16;
                snprintf(cmd, sizeof cmd,
                         "ADDAND,MAC,00:11:22:33:44:%02X,MAXR,%d,0,%d,IP,10.0.%d.%d,1,255.255.255.255,0",
                         n, 100 + i, n, k, i % 250);
                write_line(path, cmd, 1);
                snprintf(cmd, sizeof cmd, "DELETE,%d", n);
                write_line(path, cmd, 1);
            }
            _exit(0);
        }
    }
    while (wait(NULL) > 0)
        ;
}

/*
 * The switch accesses of concurrent writers must come command by command: five
 * ACL data words in order before each operation write, both words of a limiter
 * together. Reports on standard error.
 */
static void check_race_log(void)
{
    FILE *log = fopen(switch_log, "r");
    char kind;
    unsigned int reg, value, count = 0, next_word = 0, limiter = ~0u;
    int in_order = 1;
    if (log == NULL) {
        fprintf(stderr, "race: no switch log\n");
        return;
    }
    while (in_order && fscanf(log, " %c %x %x", &kind, &reg, &value) == 3) {
        count++;
        if (kind != 'W')
            continue;
        if (reg >= 0x404 && reg <= 0x414)
            in_order = (reg - 0x404) / 4 == next_word++;
        else if (reg == 0x400)
            in_order = next_word == 5, next_word = 0;
        else if (reg >= 0xa00 && reg < 0xb00 && reg % 8 == 0)
            limiter = reg;
        else if (reg >= 0xa00 && reg < 0xb00)
            in_order = reg == limiter + 4;
    }
    fclose(log);
    if (in_order && count > 0)
        fprintf(stderr, "race: %u accesses, each command's in order\n", count);
    else
        fprintf(stderr, "race: accesses interleaved at access %u\n", count);
}

static void script(const char *path, const char *commands)
{
    FILE *in = fopen(commands, "r");
    char *line = NULL;
    size_t cap = 0;
    ssize_t len;
    int n = 0;
    if (in == NULL) {
        perror(commands);
        exit(1);
    }
    while ((len = getline(&line, &cap, in)) >= 0) {
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        if (len == 0 || line[0] == '#')
            continue;
        if (line[0] == '@') {
            int procs, iters;
            printf("=== %s\n", line);
            fflush(stdout);
            if (strcmp(line, "@reset") == 0 && system("rmmod hwqos && insmod /hwqos.ko") != 0)
                printf("reload failed\n");
            if (sscanf(line, "@race %d %d", &procs, &iters) == 2) {
                write_once(switch_log, "c", 1, 1);
                race(path, procs, iters);
                check_race_log();
            }
            continue;
        }
        printf("=== cmd %d\n", ++n);
        write_once(switch_log, "c", 1, 1);
        write_line(path, line, 1);
        print_file(switch_log, 0);
        printf("=== read ");
        print_file(path, 1);
        printf("\n");
    }
    free(line);
    fclose(in);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: procw FILE -script COMMANDS | -n N | -short | -badptr | -nobody TEXT\n");
        return 2;
    }
    const char *path = argv[1];
    if (strcmp(argv[2], "-script") == 0 && argc == 4) {
        script(path, argv[3]);
    } else if (strcmp(argv[2], "-n") == 0 && argc == 4) {
        size_t len = strtoul(argv[3], NULL, 10);
        char *data = len >= 10 ? malloc(len) : NULL;
        if (data == NULL)
            return 1;
        memset(data, '0', len);
        memcpy(data, "RATE,1,1,", 9);
        data[len - 1] = '\n';
        write_once(path, data, len, 0);
        free(data);
    } else if (strcmp(argv[2], "-short") == 0) {
        write_once(path, "X", 1, 0);
    } else if (strcmp(argv[2], "-badptr") == 0) {
        write_once(path, (const void *)16, 10, 0);
    } else if (strcmp(argv[2], "-nobody") == 0 && argc == 4) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 1;
        write_line(path, argv[3], 0);
    } else {
        fprintf(stderr, "procw: unknown arguments\n");
        return 2;
    }
    fflush(stdout);
    return 0;
}
