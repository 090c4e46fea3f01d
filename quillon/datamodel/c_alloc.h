/* RAII holders for what the data model takes from the C library. */
#ifndef QUILLON_DATAMODEL_C_ALLOC_H
#define QUILLON_DATAMODEL_C_ALLOC_H

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <mxml.h>

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
struct FileCloser {
    void operator()(std::FILE *f) const { (void)std::fclose(f); }
};
struct XmlDeleter {
    void operator()(mxml_node_t *n) const { mxmlDelete(n); }
};

template <typename T>
using CPtr = std::unique_ptr<T, FreeDeleter>;
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
using XmlPtr = std::unique_ptr<mxml_node_t, XmlDeleter>;

#endif
