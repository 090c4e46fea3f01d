/* Reading and writing parameter values through the device library. */
#ifndef QUILLON_DATAMODEL_GET_PARAM_VAL_H
#define QUILLON_DATAMODEL_GET_PARAM_VAL_H

/* Calls the device library function `name` with (op, value, locate) and
 * returns its result. A name that does not resolve is logged, recorded in
 * /tmp/tracer, and gives -1. */
[[nodiscard]] int call_dev_func(const char *name, int op, void *value, int *locate);

#endif
