/* AddObject and DeleteObject, and the one AddObject made at start-up. */
#ifndef QUILLON_DATAMODEL_OBJECT_H
#define QUILLON_DATAMODEL_OBJECT_H

/* Adds one instance of the multi-instance object at path (ending in ".")
 * without an ACS: the device library creates it, the tree mirrors it.
 * 0 or -1. */
[[nodiscard]] int init_addobj(const char *path);

#endif
