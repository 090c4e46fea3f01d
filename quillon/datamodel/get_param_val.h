/* GetParameterValues, and reading and writing parameter values through the
 * device library. */
#ifndef QUILLON_DATAMODEL_GET_PARAM_VAL_H
#define QUILLON_DATAMODEL_GET_PARAM_VAL_H

#include <mxml.h>

#include <string>

struct TRFObject;
struct TRFParam;

/* Calls the device library function `name` with (op, value, locate) and
 * returns its result. A name that does not resolve is logged, recorded in
 * /tmp/tracer, and gives -1. */
[[nodiscard]] int call_dev_func(const char *name, int op, void *value, int *locate);

/* The SOAP type written for a parameter type code ("xsd:string" for 's');
 * null for a code outside the table. */
[[nodiscard]] const char *param_type_name(char code);

/* The type code of an xsi:type name (the part after the prefix) that a
 * SetParameterValues may use, e.g. 'u' for "StatsCounter32"; 0 if none. */
[[nodiscard]] char param_type_code(const char *name);

/* Reads p's value from the device into the Value element: its xsi:type and
 * its text. 0, or the fault code 9002. */
[[nodiscard]] int get_param_val(TRFParam *p, mxml_node_t *value);

/* Adds one ParameterValueStruct (Name, Value) for p, named `name`, to list.
 * 0, or the fault code 9002. */
[[nodiscard]] int gen_param_struct(mxml_node_t *list, const char *name, TRFParam *p);

/* Adds the values of every parameter of node, its following siblings and
 * everything below them (templates left out) to list, named from prefix;
 * *count grows by one per value. 0, or the fault code: 9002 also for a
 * write-only parameter met on the way. */
[[nodiscard]] int get_partialpath_value(TRFObject *node, const std::string &prefix, mxml_node_t *list, int *count);

#endif
