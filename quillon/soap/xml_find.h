/* Element and attribute lookup over a Mini-XML tree by name substring: a
 * name matches when it contains the searched word anywhere, so any namespace
 * prefix is accepted. Comments are elements too (their names begin "!--")
 * and are searched like any other element.
 */
#ifndef QUILLON_SOAP_XML_FIND_H
#define QUILLON_SOAP_XML_FIND_H

#include <mxml.h>

/* The first element below top, in document order, whose name contains word;
 * null if none. */
[[nodiscard]] mxml_node_t *xml_find_element(mxml_node_t *top, const char *word);

/* The value of the first attribute of element node (in document order) whose
 * name contains key; null if none, or if node is not an element. */
[[nodiscard]] const char *xml_find_attr(mxml_node_t *node, const char *key);

#endif
