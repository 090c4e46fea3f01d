/* --help and --version, answered alike by every program.
 *
 * Each main() calls program_info_answer() first, before it opens the
 * database or any file: given "--help" or "--version" as the first argument
 * the program prints to stdout and ends; any other command line goes on to
 * the program's own option handling unchanged.
 */
#ifndef QUILLON_COMMON_PROGRAM_INFO_H
#define QUILLON_COMMON_PROGRAM_INFO_H

/* What a program says about itself. */
struct ProgramInfo {
    const char *name; /* the program's name, e.g. "quillon" */
    const char *help; /* what it does, its options, what it reads; ends in '\n' */
};

/* With "--help" as argv[1]: prints info.help, the note on ROUTER_ROOT and
 * the version line. With "--version": prints the version line alone,
 *   "<name> (Quillon router userland) <version> (commit <hash>)".
 * Returns the exit status then (0, or 1 when stdout could not be written);
 * -1 for any other command line. */
[[nodiscard]] int program_info_answer(const ProgramInfo &info, int argc, char **argv);

#endif
