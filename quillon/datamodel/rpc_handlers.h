/* The parameter and object RPCs of the ACS. Each handler gets the method
 * element (its children are the arguments), writes its reply (a response or
 * a CWMP fault) into xmlroot and returns 0; -1 means nothing could be built
 * and ends the session. The dispatcher holds tree_lock around every one. */
#ifndef QUILLON_DATAMODEL_RPC_HANDLERS_H
#define QUILLON_DATAMODEL_RPC_HANDLERS_H

#include <mxml.h>

[[nodiscard]] int process_get_param_val(mxml_node_t *method);
[[nodiscard]] int process_set_param_val(mxml_node_t *method);
[[nodiscard]] int process_getparamname(mxml_node_t *method);
[[nodiscard]] int process_get_para_attr(mxml_node_t *method);
[[nodiscard]] int process_set_para_attr(mxml_node_t *method);
[[nodiscard]] int process_addobj(mxml_node_t *method);
[[nodiscard]] int process_delobj(mxml_node_t *method);

#endif
