// quillon: the CWMP agent.
#include "cpe_agent.h"

int main(int argc, char **argv) { return agent_main(argc, argv); }
