#include "reply_stream.h"

#include "soapgen.h"

#include <cstring>

XmlOut reply_text = {nullptr, 0, 0, false, false, {0}, 1, nullptr, 0};

namespace {

// Room for the header block of the message (QBUF_HEAD_SIZE).
constexpr size_t kHeadRoom = 8192;
// Beyond this a reply's text grows as it is written.
constexpr size_t kMostReserved = 4u << 20;

bool holds(mxml_node_t *node, mxml_node_t *target)
{
    for (mxml_node_t *n = target; n != nullptr; n = mxmlGetParent(n))
        if (n == node)
            return true;
    return false;
}

// Writes node's open tag and, when it is not target, everything of it before
// the child that holds target, then that child the same way.
void put_until(XmlOut *o, mxml_node_t *node, mxml_node_t *target)
{
    xml_open_node(o, node);
    if (node == target)
        return;
    xml_open_end(o);
    for (mxml_node_t *c = mxmlGetFirstChild(node); c != nullptr; c = mxmlGetNextSibling(c)) {
        if (holds(c, target)) {
            put_until(o, c, target);
            return;
        }
        xml_tree(o, c);
    }
}

// Writes the nodes xmlroot still holds after what reply_text has.
void put_rest(XmlOut *o)
{
    for (mxml_node_t *c = mxmlGetFirstChild(xmlroot); c != nullptr; c = mxmlGetNextSibling(c))
        xml_tree(o, c);
}

} // namespace

int reply_list_begin(ReplyList *r, mxml_node_t *list, const char *item_type, size_t limit)
{
    XmlOut *o = &reply_text;
    r->list = list;
    r->envelope = nullptr;
    r->mark = o->len;
    r->mark_col = o->cols[0];
    mxml_node_t *envelope = list;
    while (mxmlGetParent(envelope) != nullptr && mxmlGetParent(envelope) != xmlroot)
        envelope = mxmlGetParent(envelope);
    if (xmlroot == nullptr || mxmlGetParent(envelope) != xmlroot)
        return -1;
    r->envelope = envelope;
    // A long reply goes out in this very buffer with its header block put
    // before it; pages reserved and not written cost address space only
    // (bounded: a 32-bit router has little of it).
    xml_out_reserve(o, (limit < kMostReserved ? limit : kMostReserved) + kHeadRoom);
    if (o->len == 0) {
        // The declaration, whose children follow it without an end tag.
        xml_open(o, mxmlGetElement(xmlroot));
        xml_open_end(o);
    }
    // The envelopes before the list's one go into the text for good.
    while (mxmlGetFirstChild(xmlroot) != r->envelope) {
        mxml_node_t *done = mxmlGetFirstChild(xmlroot);
        xml_tree(o, done);
        mxmlDelete(done);
    }
    r->mark = o->len;
    r->mark_col = o->cols[0];
    put_until(o, r->envelope, list);
    xml_begin_count(o, &r->array, mxmlGetElement(list), item_type);
    return o->failed ? -1 : 0;
}

int reply_list_end(ReplyList *r, int count)
{
    XmlOut *o = &reply_text;
    xml_end_count(o, &r->array, count);
    for (mxml_node_t *n = mxmlGetParent(r->list); n != xmlroot; n = mxmlGetParent(n))
        xml_close(o, mxmlGetElement(n));
    if (o->failed)
        return -1;
    mxmlDelete(r->envelope);
    r->envelope = nullptr;
    return 0;
}

void reply_list_drop(ReplyList *r)
{
    xml_out_rewind(&reply_text, r->mark, r->mark_col);
    reply_text.failed = false;
    if (r->envelope != nullptr)
        mxmlDelete(r->envelope);
    r->envelope = nullptr;
}

size_t reply_document_size(void)
{
    if (xmlroot == nullptr)
        return reply_text.len;
    if (reply_text.len == 0) {
        // Mini-XML gives the whole length even when the buffer is too small.
        char probe[1];
        const int n = mxmlSaveString(xmlroot, probe, sizeof probe, MXML_NO_CALLBACK);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    XmlOut count;
    xml_out_init(&count, true);
    count.cols[0] = reply_text.cols[0];
    put_rest(&count);
    xml_finish(&count);
    return reply_text.len + count.len;
}

bool reply_text_complete(void)
{
    if (reply_text.len == 0)
        return false;
    if (xmlroot != nullptr) {
        put_rest(&reply_text);
        while (mxmlGetFirstChild(xmlroot) != nullptr)
            mxmlDelete(mxmlGetFirstChild(xmlroot));
    }
    xml_finish(&reply_text);
    return true;
}

void reply_text_clear(void) { xml_out_free(&reply_text); }

char *reply_document_alloc(void)
{
    if (reply_text_complete())
        return reply_text.failed ? nullptr : strdup(reply_text.text);
    return xmlroot != nullptr ? mxmlSaveAllocString(xmlroot, MXML_NO_CALLBACK) : nullptr;
}
