// Helpers of the parameter and object RPC handlers.
#include "rpc_util.h"

#include <cstring>
#include <vector>

#include "TRF_param.h"
#include "logger.h"
#include "qbuf.h"
#include "reply_stream.h"
#include "soap_fault.h"
#include "soapgen.h"

const char *elem_text(mxml_node_t *e)
{
    if (e == nullptr || mxmlGetType(e) != MXML_ELEMENT)
        return nullptr;
    mxml_node_t *c = mxmlGetFirstChild(e);
    if (c == nullptr)
        return nullptr;
    switch (mxmlGetType(c)) {
    case MXML_OPAQUE:
        return mxmlGetOpaque(c);
    case MXML_TEXT:
        return mxmlGetText(c, nullptr);
    default:
        return nullptr;
    }
}

bool elem_named(mxml_node_t *e, const char *word)
{
    if (e == nullptr || mxmlGetType(e) != MXML_ELEMENT)
        return false;
    const char *name = mxmlGetElement(e);
    return name != nullptr && std::strstr(name, word) != nullptr;
}

mxml_node_t *next_elem(mxml_node_t *n)
{
    for (n = n != nullptr ? mxmlGetNextSibling(n) : nullptr; n != nullptr; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT)
            return n;
    return nullptr;
}

mxml_node_t *first_elem(mxml_node_t *n)
{
    mxml_node_t *c = n != nullptr ? mxmlGetFirstChild(n) : nullptr;
    if (c == nullptr || mxmlGetType(c) == MXML_ELEMENT)
        return c;
    return next_elem(c);
}

void drop_reply(mxml_node_t *node)
{
    if (node == nullptr || xmlroot == nullptr)
        return;
    while (mxmlGetParent(node) != nullptr && mxmlGetParent(node) != xmlroot)
        node = mxmlGetParent(node);
    if (mxmlGetParent(node) == xmlroot)
        mxmlDelete(node);
}

int fault_reply(const char *method, int code)
{
    return gen_method_fault(xmlroot, method, code) != nullptr ? 0 : -1;
}

// Registered by the task list (set_task_queue); null until then.
static TaskQueueFn task_queue;

void set_task_queue(TaskQueueFn add) { __atomic_store_n(&task_queue, add, __ATOMIC_SEQ_CST); }

int queue_task(const char *name)
{
    const TaskQueueFn add = __atomic_load_n(&task_queue, __ATOMIC_SEQ_CST);
    if (add == nullptr || add(name, nullptr) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "add task list error\n");
        return -1;
    }
    return 0;
}

size_t xml_text_size(const char *text)
{
    size_t n = 0;
    for (const char *c = text; c != nullptr && *c != '\0'; ++c) {
        switch (*c) {
        case '&':
            n += sizeof "&amp;" - 1;
            break;
        case '<':
            n += sizeof "&lt;" - 1;
            break;
        case '>':
            n += sizeof "&gt;" - 1;
            break;
        case '"':
            n += sizeof "&quot;" - 1;
            break;
        default:
            ++n;
        }
    }
    return n;
}

void start_reply_budget(ReplyBudget *b, const char *list_name, const char *item_type)
{
    const size_t now = reply_document_size();
    // The array element's tags once it holds entries:
    // <L xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="T[2147483647]"></L>
    const size_t name = std::strlen(list_name);
    const size_t tags = 1 + name + sizeof " xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"" - 1 +
                        std::strlen(item_type) + sizeof "[2147483647]\">" - 1 + 2 + name + 1;
    b->used = now + tags;
    b->limit = max_reply_size;
    b->entries = 0;
}

int spend_reply(ReplyBudget *b, size_t n, const char *method)
{
    b->used += n;
    if (b->used > b->limit) {
        LOG(LOG_FAIL, MOD_SESSION, "%s reply exceeds %zu bytes after %d entries, fault 9004\n", method, b->limit,
            b->entries);
        return 9004;
    }
    ++b->entries;
    return 0;
}

bool is_template(const TRFObject *node) { return node->name[0] == '0'; }

int get_param_obj_path(TRFObject *node, const std::string &prefix, ObjVisitor visit, void *ctx)
{
    // Siblings iteratively (a table may have many instances), depth by
    // recursion (at most a few levels).
    std::vector<std::pair<TRFObject *, std::string>> level;
    for (TRFObject *n = node; n != nullptr; n = n->next) {
        if (is_template(n))
            continue;
        std::string path = prefix + n->name + ".";
        if (const int rc = visit(n, path, ctx); rc != 0)
            return rc;
        level.emplace_back(n, std::move(path));
    }
    for (auto it = level.rbegin(); it != level.rend(); ++it) {
        if (it->first->next_layer == nullptr)
            continue;
        if (const int rc = get_param_obj_path(it->first->next_layer, it->second, visit, ctx); rc != 0)
            return rc;
    }
    return 0;
}
