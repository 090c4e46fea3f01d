/* GetParameterNames: answered from the parameter trees alone. The handler
 * is declared in rpc_handlers.h; the subtree walk it shares with the other
 * parameter RPCs (get_param_obj_path) in rpc_util.h. */
#ifndef QUILLON_DATAMODEL_GET_PARAM_NAME_H
#define QUILLON_DATAMODEL_GET_PARAM_NAME_H

#include "rpc_handlers.h"
#include "rpc_util.h"

#endif
