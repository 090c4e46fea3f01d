#include "xml_out.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kArrayType[] = "SOAP-ENC:arrayType";

bool grow(XmlOut *o, size_t more)
{
    if (o->failed)
        return false;
    if (o->len + more + 1 <= o->cap)
        return true;
    size_t cap = o->cap > 0 ? o->cap : 4096;
    while (cap < o->len + more + 1)
        cap *= 2;
    char *t = static_cast<char *>(std::realloc(o->text, cap));
    if (t == nullptr) {
        o->failed = true;
        return false;
    }
    o->text = t;
    o->cap = cap;
    return true;
}

void advance(XmlOut *o, size_t n)
{
    for (int i = 0; i < o->ncols; ++i)
        o->cols[i] += static_cast<int>(n);
}

// Appends n bytes as they are; the column is the caller's.
void put_raw(XmlOut *o, const char *s, size_t n)
{
    if (o->count_only) {
        o->len += n;
        return;
    }
    if (!grow(o, n))
        return;
    std::memcpy(o->text + o->len, s, n);
    o->len += n;
    o->text[o->len] = '\0';
}

void put_char(XmlOut *o, char c) { put_raw(o, &c, 1); }

// Appends s with '&', '<', '>' and '"' as entities.
void put_escaped(XmlOut *o, const char *s)
{
    const char *run = s;
    for (; *s != '\0'; ++s) {
        const char *entity = nullptr;
        switch (*s) {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        default:
            continue;
        }
        put_raw(o, run, static_cast<size_t>(s - run));
        put_raw(o, entity, std::strlen(entity));
        run = s + 1;
    }
    put_raw(o, run, static_cast<size_t>(s - run));
}

// The blank or newline before an attribute of `width` columns (or, with
// width 0, before a data node that follows another): a newline where the
// column plus width passes the margin. While the columns differ by the
// digits of an open count, a break they disagree on is recorded and
// settled when the count is known.
void separator(XmlOut *o, int width)
{
    uint16_t newline = 0;
    for (int i = 0; i < o->ncols; ++i)
        if (o->cols[i] + width > XML_WRAP_COLUMN)
            newline = static_cast<uint16_t>(newline | 1u << i);
    const uint16_t all = static_cast<uint16_t>((1u << o->ncols) - 1);
    if (newline != 0 && newline != all && !o->count_only) {
        auto *b = static_cast<XmlBreak *>(std::realloc(o->breaks, (o->nbreaks + 1) * sizeof *o->breaks));
        if (b == nullptr) {
            o->failed = true;
            return;
        }
        o->breaks = b;
        o->breaks[o->nbreaks++] = XmlBreak{o->len, newline};
    }
    put_char(o, newline == all ? '\n' : ' ');
    bool same = true;
    for (int i = 0; i < o->ncols; ++i) {
        o->cols[i] = (newline >> i & 1u) != 0 ? 0 : o->cols[i] + 1;
        same = same && o->cols[i] == o->cols[0];
    }
    if (same)
        o->ncols = 1;
}

int digits(unsigned n)
{
    int d = 1;
    for (; n >= 10; n /= 10)
        ++d;
    return d;
}

bool is_special(const char *name) { return name[0] == '?' || name[0] == '!'; }

} // namespace

void xml_out_init(XmlOut *o, bool count_only)
{
    *o = XmlOut{};
    o->count_only = count_only;
    o->ncols = 1;
}

void xml_out_free(XmlOut *o)
{
    std::free(o->text);
    std::free(o->breaks);
    xml_out_init(o, o->count_only);
}

void xml_out_reserve(XmlOut *o, size_t size)
{
    if (!o->count_only && size > o->len)
        (void)grow(o, size - o->len);
}

void xml_out_rewind(XmlOut *o, size_t len, int col)
{
    if (len < o->len) {
        o->len = len;
        if (o->text != nullptr)
            o->text[len] = '\0';
    }
    o->ncols = 1;
    o->cols[0] = col;
    o->nbreaks = 0;
}

void xml_open(XmlOut *o, const char *name)
{
    put_char(o, '<');
    const size_t n = std::strlen(name);
    put_raw(o, name, n);
    // Mini-XML closes a CDATA element's name with "]]".
    if (std::strncmp(name, "![CDATA[", 8) == 0)
        put_raw(o, "]]", 2);
    advance(o, n + 1);
}

void xml_attr(XmlOut *o, const char *name, const char *value)
{
    const size_t n = std::strlen(name);
    const int width = static_cast<int>(n + (value != nullptr ? std::strlen(value) + 3 : 0));
    separator(o, width);
    put_raw(o, name, n);
    if (value != nullptr) {
        put_raw(o, "=\"", 2);
        put_escaped(o, value);
        put_char(o, '"');
    }
    advance(o, static_cast<size_t>(width));
}

void xml_open_end(XmlOut *o)
{
    put_char(o, '>');
    advance(o, 1);
}

void xml_empty_end(XmlOut *o)
{
    put_raw(o, " />", 3);
    advance(o, 3);
}

void xml_text(XmlOut *o, const char *text)
{
    put_escaped(o, text);
    advance(o, std::strlen(text));
}

void xml_int(XmlOut *o, long value)
{
    char s[24];
    const int n = std::snprintf(s, sizeof s, "%ld", value);
    put_raw(o, s, static_cast<size_t>(n));
    advance(o, static_cast<size_t>(n));
}

void xml_close(XmlOut *o, const char *name)
{
    const size_t n = std::strlen(name);
    put_raw(o, "</", 2);
    put_raw(o, name, n);
    put_char(o, '>');
    advance(o, n + 3);
}

void xml_start(XmlOut *o, const char *name)
{
    xml_open(o, name);
    xml_open_end(o);
}

void xml_text_element(XmlOut *o, const char *name, const char *text)
{
    xml_start(o, name);
    xml_text(o, text);
    xml_close(o, name);
}

void xml_int_element(XmlOut *o, const char *name, long value)
{
    xml_start(o, name);
    xml_int(o, value);
    xml_close(o, name);
}

void xml_open_node(XmlOut *o, mxml_node_t *node)
{
    xml_open(o, mxmlGetElement(node));
    const int nattrs = mxmlElementGetAttrCount(node);
    for (int i = 0; i < nattrs; ++i) {
        const char *attr = nullptr;
        const char *value = mxmlElementGetAttrByIndex(node, i, &attr);
        xml_attr(o, attr, value);
    }
}

void xml_tree(XmlOut *o, mxml_node_t *node)
{
    switch (mxmlGetType(node)) {
    case MXML_ELEMENT: {
        const char *name = mxmlGetElement(node);
        xml_open_node(o, node);
        mxml_node_t *child = mxmlGetFirstChild(node);
        if (child == nullptr && !is_special(name)) {
            xml_empty_end(o);
            return;
        }
        xml_open_end(o);
        for (; child != nullptr; child = mxmlGetNextSibling(child))
            xml_tree(o, child);
        if (!is_special(name))
            xml_close(o, name);
        return;
    }
    case MXML_OPAQUE:
        xml_text(o, mxmlGetOpaque(node));
        return;
    case MXML_INTEGER:
        if (mxmlGetPrevSibling(node) != nullptr)
            separator(o, 0);
        xml_int(o, mxmlGetInteger(node));
        return;
    case MXML_TEXT: {
        int whitespace = 0;
        const char *text = mxmlGetText(node, &whitespace);
        if (whitespace != 0 && o->cols[0] > 0)
            separator(o, 0);
        xml_text(o, text);
        return;
    }
    default:
        // Real and custom nodes are not part of any message the agent writes.
        o->failed = true;
        return;
    }
}

void xml_begin_count(XmlOut *o, XmlArray *a, const char *name, const char *item_type)
{
    a->name = name;
    a->item_type = item_type;
    a->tail = o->len;
    a->col_before = o->cols[0];
    // separator, name="item_type[digits]" and ">" for the longest count
    const size_t type_len = std::strlen(item_type);
    const size_t room = 1 + (sizeof kArrayType - 1) + 2 + type_len + 2 + XML_COUNT_DIGITS + 1 + 1;
    if (o->count_only) {
        o->len += room;
    } else if (grow(o, room)) {
        std::memset(o->text + o->len, ' ', room);
        o->len += room;
        o->text[o->len] = '\0';
    }
    a->content = o->len;
    bool same = true;
    for (int d = 1; d <= XML_COUNT_DIGITS; ++d) {
        const int width = static_cast<int>((sizeof kArrayType - 1) + type_len + 2 + static_cast<size_t>(d) + 3);
        const int col = a->col_before + width > XML_WRAP_COLUMN ? 0 : a->col_before + 1;
        o->cols[d - 1] = col + width + 1;
        same = same && o->cols[d - 1] == o->cols[0];
    }
    o->ncols = same ? 1 : XML_COUNT_DIGITS;
    o->nbreaks = 0;
}

void xml_end_count(XmlOut *o, XmlArray *a, int count)
{
    const int d = digits(count > 0 ? static_cast<unsigned>(count) : 0u);
    const bool empty = o->len == a->content;
    // The open tag's end, with the count, into a scratch writer that starts
    // at the column before it.
    XmlOut tail;
    xml_out_init(&tail, o->count_only);
    tail.cols[0] = a->col_before;
    const std::string value = std::string(a->item_type) + "[" + std::to_string(count) + "]";
    xml_attr(&tail, kArrayType, value.c_str());
    if (empty)
        xml_empty_end(&tail);
    else
        xml_open_end(&tail);
    const size_t reserved = a->content - a->tail;
    const size_t used = tail.len;
    const size_t entries = o->len - a->content;
    if (!o->count_only && !o->failed && !tail.failed) {
        if (used > reserved)
            (void)grow(o, used - reserved);
        if (!o->failed) {
            std::memmove(o->text + a->tail + used, o->text + a->content, entries + 1);
            std::memcpy(o->text + a->tail, tail.text, used);
            for (size_t i = 0; i < o->nbreaks; ++i)
                o->text[o->breaks[i].pos - reserved + used] = (o->breaks[i].newline >> (d - 1) & 1u) != 0 ? '\n' : ' ';
        }
    }
    o->failed = o->failed || tail.failed;
    o->len = a->tail + used + entries;
    const int col = empty ? tail.cols[0] : o->cols[o->ncols > 1 ? d - 1 : 0];
    xml_out_free(&tail);
    o->ncols = 1;
    o->cols[0] = col;
    o->nbreaks = 0;
    if (!empty)
        xml_close(o, a->name);
}

void xml_finish(XmlOut *o)
{
    if (o->cols[0] > 0) {
        put_char(o, '\n');
        o->cols[0] = 0;
    }
}
