// Substring lookups over Mini-XML trees.
#include "xml_find.h"

#include <cstring>

mxml_node_t *xml_find_element(mxml_node_t *top, const char *word)
{
    if (top == nullptr || word == nullptr)
        return nullptr;
    for (mxml_node_t *n = mxmlWalkNext(top, top, MXML_DESCEND); n != nullptr;
         n = mxmlWalkNext(n, top, MXML_DESCEND)) {
        if (mxmlGetType(n) != MXML_ELEMENT)
            continue;
        const char *name = mxmlGetElement(n);
        if (name != nullptr && std::strstr(name, word) != nullptr)
            return n;
    }
    return nullptr;
}

const char *xml_find_attr(mxml_node_t *node, const char *key)
{
    if (node == nullptr || key == nullptr || mxmlGetType(node) != MXML_ELEMENT)
        return nullptr;
    const int count = mxmlElementGetAttrCount(node);
    for (int i = 0; i < count; ++i) {
        const char *name = nullptr;
        const char *value = mxmlElementGetAttrByIndex(node, i, &name);
        if (name != nullptr && std::strstr(name, key) != nullptr)
            return value;
    }
    return nullptr;
}
