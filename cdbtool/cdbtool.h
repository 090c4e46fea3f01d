// The configuration database tool: an interactive and batch shell over the
// database, with a stress and an endurance test.
#pragma once

#include <cstdio>

constexpr int kCdbSlots = 8;

struct CdbTool {
    int fds[kCdbSlots];   // handles; 0 or less: not open
    int cur;              // current slot
    int oflags;           // open flags
    int rflags;           // read flags
    int wflags;           // write flags
    int rsize;            // read size, 0 meaning 1024
    unsigned int key;     // target key
    int errors;           // failed checks in this session
    const char *root;     // config root, null for the library's default
    bool verbose;         // -v
    bool batch;           // -b: no prompt
    FILE *out;            // results
    FILE *chk;            // checks and echoes: stderr, or stdout with -v
};

void cdbtool_init(CdbTool *t);

// Runs one input line. Returns 1 when the session ends ("q"), else 0.
int cdbtool_command(CdbTool *t, const char *line);

// Reads commands from in until "q" or the end of input, then closes the
// session. Returns the error counter.
int cdbtool_session(CdbTool *t, FILE *in);

// The load tests; they return 0 or the failing open's code.
int cdbtool_stress(CdbTool *t, int count);
int cdbtool_endurance(CdbTool *t, unsigned long range);

// The whole program.
int cdbtool_main(int argc, char **argv);
