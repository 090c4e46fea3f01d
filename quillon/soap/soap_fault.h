/* The CWMP fault table and the SOAP and CWMP fault builders. */
#ifndef QUILLON_SOAP_SOAP_FAULT_H
#define QUILLON_SOAP_SOAP_FAULT_H

#include <mxml.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAULT_STRING_SIZE 260

struct CwmpFault {
    int code;
    char string[FAULT_STRING_SIZE];
};

#define CWMP_FAULT_ROWS 18
extern const struct CwmpFault cwmp_fault_table[CWMP_FAULT_ROWS];

/* Row of the table for a code, or -1. */
int fault_search(int code);
/* Copies the table's text for the code into out (size bytes); 0 or -1. */
int get_fault_string(int code, char *out, size_t size);

mxml_node_t *gen_method_fault(mxml_node_t *root, const char *name, int code);
mxml_node_t *gen_soap_fault(mxml_node_t *body);
mxml_node_t *gen_cwmp_fault(mxml_node_t *detail, int code, const char *name);
mxml_node_t *gen_para_fault(mxml_node_t *fault, const char *rpc, const char *parameter, int code);

#ifdef __cplusplus
}
#endif

#endif
