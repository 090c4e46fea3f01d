/* Small pieces shared by the parameter and object RPC handlers: reading the
 * request's elements, dropping a half-built reply, answering with a fault,
 * queueing a task, and the walk over an object's subtree. */
#ifndef QUILLON_DATAMODEL_RPC_UTIL_H
#define QUILLON_DATAMODEL_RPC_UTIL_H

#include <mxml.h>

#include <string>

struct TRFObject;

/* The text of element e (its first child, kept as an opaque string), or
 * null when it has none. */
[[nodiscard]] const char *elem_text(mxml_node_t *e);

/* True when e is an element whose name contains word. */
[[nodiscard]] bool elem_named(mxml_node_t *e, const char *word);

/* The next element after n at its level (text and comments skipped). */
[[nodiscard]] mxml_node_t *next_elem(mxml_node_t *n);
/* The first element child of n. */
[[nodiscard]] mxml_node_t *first_elem(mxml_node_t *n);

/* Removes the reply envelope that holds node (a method element built by
 * gen_soap_frame) from xmlroot; other envelopes stay. */
void drop_reply(mxml_node_t *node);

/* Builds the fault envelope for method with code into xmlroot: 0, or -1 when
 * nothing could be built. */
[[nodiscard]] int fault_reply(const char *method, int code);

/* Queues the task kind (no argument record); logs "add task list error\n"
 * when it cannot. 0 or -1. */
[[nodiscard]] int queue_task(const char *name);

/* True for a template node (its name begins with "0"). */
[[nodiscard]] bool is_template(const TRFObject *node);

/* Called for each object the walk reaches, with its path ending in ".";
 * a non-zero result stops the walk and is returned by it. */
using ObjVisitor = int (*)(TRFObject *obj, const std::string &path, void *ctx);

/* Walks node, its following siblings and everything below them, templates
 * and their subtrees left out: every sibling in order (prefix + name + "."),
 * then the subtrees of the siblings from the last to the first. So for
 * sibling objects A and B the order is A, B, B's subtree, A's subtree. */
[[nodiscard]] int get_param_obj_path(TRFObject *node, const std::string &prefix, ObjVisitor visit, void *ctx);

#endif
