/* XML text written piece by piece with exactly the bytes Mini-XML's
 * mxmlSaveString writes for the same tree without a whitespace callback:
 * '&', '<', '>' and '"' as entities, an element without children as
 * "<name attrs />", no end tag for "?" elements, an attribute that would
 * pass column 72 on a new line instead of after a blank (the column counts
 * the unescaped bytes since the last such break), and a final newline.
 *
 * The agent's long replies are written this way straight into the text
 * that is sent, instead of as a tree of nodes serialised at the end: an
 * array whose arrayType count is known only at its end is opened with
 * xml_begin_count and closed with xml_end_count, which puts the count in
 * and settles the line breaks that depended on its number of digits. */
#ifndef QUILLON_SOAP_XML_OUT_H
#define QUILLON_SOAP_XML_OUT_H

#include <mxml.h>
#include <stddef.h>
#include <stdint.h>

/* Mini-XML's default wrap margin. */
#define XML_WRAP_COLUMN 72
/* The arrayType count has 1 to 10 digits. */
#define XML_COUNT_DIGITS 10

/* A break that depends on the digits of an open array's count: at pos, a
 * newline for the digit counts whose bit is set in newline, else a blank. */
struct XmlBreak {
    size_t pos;
    uint16_t newline;
};

struct XmlOut {
    char *text;      /* malloc'ed, NUL-terminated; null until something is written */
    size_t len;
    size_t cap;
    bool failed;     /* an allocation failed; the text is incomplete */
    bool count_only; /* lengths and columns only, text stays null */
    /* The column; while an array's count is open, one per digit count
     * (cols[d - 1]) until they agree, else cols[0] alone. */
    int cols[XML_COUNT_DIGITS];
    int ncols;
    XmlBreak *breaks; /* malloc'ed, nbreaks of them */
    size_t nbreaks;
};

/* The open array element, from xml_begin_count to xml_end_count. */
struct XmlArray {
    size_t tail;      /* where the arrayType attribute's separator goes */
    size_t content;   /* where the entries start */
    int col_before;   /* the column before that separator */
    const char *name; /* the element and item type; must outlive the array */
    const char *item_type;
};

/* An empty writer; count_only for one that only measures. */
void xml_out_init(XmlOut *o, bool count_only);
/* Frees the text and the breaks, and empties o. */
void xml_out_free(XmlOut *o);
/* Makes room for size bytes of text (a hint; the text still grows). */
void xml_out_reserve(XmlOut *o, size_t size);
/* Cuts the text back to len bytes with the single column col (a mark
 * taken with no array open). */
void xml_out_rewind(XmlOut *o, size_t len, int col);

/* "<name" with the attributes; then xml_open_end, or xml_empty_end for an
 * element without children. */
void xml_open(XmlOut *o, const char *name);
void xml_attr(XmlOut *o, const char *name, const char *value);
void xml_open_end(XmlOut *o);
void xml_empty_end(XmlOut *o);
/* Text content, escaped. */
void xml_text(XmlOut *o, const char *text);
/* An integer child as Mini-XML writes one without a sibling before it. */
void xml_int(XmlOut *o, long value);
void xml_close(XmlOut *o, const char *name);
/* <name> (no attributes). */
void xml_start(XmlOut *o, const char *name);
/* <name>text</name>, the text escaped ("" gives <name></name>). */
void xml_text_element(XmlOut *o, const char *name, const char *text);
/* <name>value</name>, an integer child. */
void xml_int_element(XmlOut *o, const char *name, long value);

/* "<name" of element node with its attributes, as xml_open and xml_attr. */
void xml_open_node(XmlOut *o, mxml_node_t *node);

/* The whole subtree of node (node, its children, none of its siblings). */
void xml_tree(XmlOut *o, mxml_node_t *node);

/* Keeps room, after the name and attributes of the open tag of array
 * element `name`, for SOAP-ENC:arrayType="item_type[count]" (the column
 * after it depends on the count's digits). */
void xml_begin_count(XmlOut *o, XmlArray *a, const char *name, const char *item_type);
/* Writes the count into the open tag (" />" when nothing was written since
 * xml_begin_count) and the end tag. */
void xml_end_count(XmlOut *o, XmlArray *a, int count);

/* Ends the text as mxmlSaveString does: a newline unless at column 0. */
void xml_finish(XmlOut *o);

#endif
