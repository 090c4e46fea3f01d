/* Start-up of every global resource of the agent, in a fixed order. */
#ifndef QUILLON_CORE_INIT_H
#define QUILLON_CORE_INIT_H

/* 0, or -1 at the first failure (what was created stays in place). */
[[nodiscard]] int init_cpe(void);

#endif
