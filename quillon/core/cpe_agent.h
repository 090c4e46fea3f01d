/* The agent's process frame: command line and start-up sequence. */
#ifndef QUILLON_CORE_CPE_AGENT_H
#define QUILLON_CORE_CPE_AGENT_H

/* Parses the options into conf_dir, log_dir, def_level, log_out_mode and
 * log_size. -1 when an option lacks its argument or an argument does not
 * fit its field; unknown options are ignored. */
[[nodiscard]] int parse_options(int argc, char **argv);

/* Runs the agent: returns -1 on a start-up failure, otherwise never. */
int agent_main(int argc, char **argv);

#endif
