/* Small pieces shared by the parameter and object RPC handlers: reading the
 * request's elements, dropping a half-built reply, answering with a fault,
 * queueing a task, and the walk over an object's subtree. */
#ifndef QUILLON_DATAMODEL_RPC_UTIL_H
#define QUILLON_DATAMODEL_RPC_UTIL_H

#include <mxml.h>

#include <stddef.h>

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

/* Queues the task kind (no argument record) into the task queue registered
 * with set_task_queue; logs "add task list error\n" when it cannot (or when
 * none is registered). 0 or -1. */
[[nodiscard]] int queue_task(const char *name);
/* The task queue the RPCs add their reboot and diagnostics to. The task
 * list, which lives above the data model, registers its add function when
 * it is initialised; the data model holds only this pointer. Atomic. */
using TaskQueueFn = int (*)(const char *name, void *param);
void set_task_queue(TaskQueueFn add);

/* The size a reply will have when serialised, counted while it is built, so
 * that a handler stops as soon as the reply cannot fit one HTTP message
 * (max_reply_size) instead of building all of it first. `used` starts at
 * the serialised size of the reply document (every envelope in it) plus the
 * largest tags and attributes its array element will get; each entry then
 * adds exactly what Mini-XML will write for it. */
struct ReplyBudget {
    size_t used;
    size_t limit;
    int entries;
};

/* Starts counting for the reply document as it stands, whose array element
 * (`list_name`, empty so far) will carry xsi:type and an arrayType of
 * `item_type`[count]. */
void start_reply_budget(ReplyBudget *b, const char *list_name, const char *item_type);

/* Counts one more entry of n bytes: 0, or 9004 (logged with `method`) when
 * the reply no longer fits. */
[[nodiscard]] int spend_reply(ReplyBudget *b, size_t n, const char *method);

/* The number of bytes Mini-XML writes for text as element content: '&',
 * '<', '>' and '"' become entities. */
[[nodiscard]] size_t xml_text_size(const char *text);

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
