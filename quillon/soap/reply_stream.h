/* The reply document written as text while it is built. A handler with a
 * long list (GetParameterValues, GetParameterNames, GetParameterAttributes)
 * builds its envelope in xmlroot as every other handler does, then writes
 * the document up to its array element into reply_text and the array's
 * entries straight after it; no node is made per entry. What is added to
 * xmlroot afterwards (a fault, the agent's own requests) follows the text
 * when the message is sent. The bytes are those mxmlSaveString gives for
 * the whole document. */
#ifndef QUILLON_SOAP_REPLY_STREAM_H
#define QUILLON_SOAP_REPLY_STREAM_H

#include <mxml.h>
#include <stddef.h>

#include "xml_out.h"

/* The part of the reply document already written: empty, or the XML
 * declaration and the envelopes before the nodes xmlroot still holds.
 * Session handler thread only. */
extern XmlOut reply_text;

/* An array element being streamed. */
struct ReplyList {
    XmlArray array;
    mxml_node_t *envelope; /* the envelope in xmlroot that holds the list */
    mxml_node_t *list;
    size_t mark; /* the text and column before the envelope */
    int mark_col;
};

/* Writes xmlroot into reply_text up to the open tag of list (the last node
 * of xmlroot, without children) with its attributes so far, leaving room
 * for SOAP-ENC:arrayType="item_type[count]". The entries are then written
 * into reply_text, which is given room for `limit` bytes of reply and the
 * header block of its message at once, so that it does not move while it
 * grows. 0, or -1 when the text cannot be allocated. */
[[nodiscard]] int reply_list_begin(ReplyList *r, mxml_node_t *list, const char *item_type, size_t limit);
/* Puts count into the open tag, writes the end tags of the list and of the
 * elements around it, and removes the envelope from xmlroot. 0, or -1 when
 * the text could not be allocated (reply_list_drop then). */
[[nodiscard]] int reply_list_end(ReplyList *r, int count);
/* Takes the list's envelope back out of the text and out of xmlroot (a
 * fault takes its place). */
void reply_list_drop(ReplyList *r);

/* The serialised size of the reply document as it stands: reply_text and
 * what xmlroot still holds, with the final newline. */
[[nodiscard]] size_t reply_document_size(void);
/* Appends what xmlroot still holds to reply_text and ends it. True when
 * reply_text then holds a message (false when nothing was streamed). */
[[nodiscard]] bool reply_text_complete(void);
/* The whole reply document as text in a new malloc'ed string (reply_text
 * completed, or xmlroot serialised when nothing was streamed); null when
 * there is none or it cannot be allocated. The document stays. */
[[nodiscard]] char *reply_document_alloc(void);
/* Frees reply_text (the reply document is dropped or was sent). */
void reply_text_clear(void);

#endif
