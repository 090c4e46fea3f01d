/* GetParameterValues, and reading and writing parameter values through the
 * device library. */
#ifndef QUILLON_DATAMODEL_GET_PARAM_VAL_H
#define QUILLON_DATAMODEL_GET_PARAM_VAL_H

#include <mxml.h>

#include <string>

#include "rpc_util.h"

struct TRFObject;
struct TRFParam;

/* Calls the device library function `name` with (op, value, locate) and
 * returns its result. A name that does not resolve is logged, recorded in
 * /tmp/tracer, and gives -1. */
[[nodiscard]] int call_dev_func(const char *name, int op, void *value, int *locate);

/* The value of a parameter named `name` (its last path component) as the
 * ACS should see it: a ConnectionRequestURL (value, size bytes, as the device
 * library gave it) gets as its host the local address of the last ACS
 * session's connection, the address the ACS reached this device at (an IPv6
 * one in brackets). Any other value, a URL without "://", one before the
 * first session or one whose result would not fit is left as it is. */
void reachable_param_value(const char *name, char *value, size_t size);

/* The SOAP type written for a parameter type code ("xsd:string" for 's');
 * null for a code outside the table. */
[[nodiscard]] const char *param_type_name(char code);

/* The type code of an xsi:type name (the part after the prefix) that a
 * SetParameterValues may use, e.g. 'u' for "StatsCounter32"; 0 if none. */
[[nodiscard]] char param_type_code(const char *name);

/* A GetParameterValues reply being built: the values emitted so far into
 * reply_text and their serialised size. */
struct ValueWalk {
    int count;
    ReplyBudget budget;
};

/* The value of p as a reply carries it: its text, and its SOAP type in
 * *soap. A write-only parameter (rw 1) reads as an empty text of its type
 * and its device function is not called. 0, or the fault code 9002. */
[[nodiscard]] int get_param_val(TRFParam *p, std::string *text, const char **soap);

/* Adds one ParameterValueStruct (Name, Value) for p, named `name`, to the
 * reply. 0, or the fault code: 9002, or 9004 when the reply would no longer
 * fit one message. */
[[nodiscard]] int gen_param_struct(ValueWalk *w, const char *name, TRFParam *p);

/* Adds the values of every parameter of node, its following siblings and
 * everything below them (templates left out) to the reply, named from
 * prefix. 0, or the fault code of the first value that failed. */
[[nodiscard]] int get_partialpath_value(TRFObject *node, const std::string &prefix, ValueWalk *w);

#endif
