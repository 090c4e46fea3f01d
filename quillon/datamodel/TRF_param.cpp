// The parameter trees: loading param.xml, building the trees, instances and
// path search.
#include "TRF_param.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

#include "agent_conf.h"
#include "board.h"
#include "c_alloc.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "param_attri.h"
#include "xml_find.h"

// Both roots are guarded by tree_lock once the agent's threads run; before
// that only init_object_tree touches them.
TRFObject root;
TRFObject root181;

// The function-name table: written by init_object_tree during start-up only,
// read-only afterwards (no lock).
char dev_lib_path[DEV_FUNC_NAME_SIZE];
char first_install_func[DEV_FUNC_NAME_SIZE];
char manu_dev_func[DEV_FUNC_NAME_SIZE];
char oui_dev_func[DEV_FUNC_NAME_SIZE];
char class_dev_func[DEV_FUNC_NAME_SIZE];
char serial_dev_func[DEV_FUNC_NAME_SIZE];
char pk_dev_func[DEV_FUNC_NAME_SIZE];
char get_upfig[DEV_FUNC_NAME_SIZE];
char get_uplog[DEV_FUNC_NAME_SIZE];
char dev_sysflashsizeget_func[DEV_FUNC_NAME_SIZE];
char dev_killallapps_func[DEV_FUNC_NAME_SIZE];
char dev_parseimagedata_func[DEV_FUNC_NAME_SIZE];
char dev_writestreamtoflash_func[DEV_FUNC_NAME_SIZE];
char dev_writestreamtoflash_web_func[DEV_FUNC_NAME_SIZE];
char dev_flashimage_func[DEV_FUNC_NAME_SIZE];
char dev_reboot_func[DEV_FUNC_NAME_SIZE];
char ca_cert_path[DEV_FUNC_NAME_SIZE];
char client_cert_path[DEV_FUNC_NAME_SIZE];
char client_key_path[DEV_FUNC_NAME_SIZE];
char wan_dev_func[DEV_FUNC_NAME_SIZE];
char dev_sys_cmd[DEV_FUNC_NAME_SIZE];
char dev_factoryreset_func[DEV_FUNC_NAME_SIZE];
char dev_diagnostic_func[DEV_FUNC_NAME_SIZE];

namespace {

constexpr char kBeginMark[] = "<!--Param.xml";
constexpr char kEndMark[] = "</TR069>";
constexpr size_t kBeginLen = sizeof kBeginMark - 1;
constexpr size_t kEndLen = sizeof kEndMark - 1;

constexpr char kTr098Root[] = "InternetGatewayDevice";
constexpr char kTr181Root[] = "Device";

// Longest texts the file may give, without the NUL.
constexpr size_t kObjNameMax = TRF_OBJ_NAME_SIZE - 1;     // 47
constexpr size_t kParamNameMax = TRF_PARAM_NAME_SIZE - 1; // 255
constexpr size_t kDevFuncMax = TRF_DEV_FUNC_SIZE - 1;     // 149
constexpr size_t kObjFuncMax = TRF_OBJ_FUNC_SIZE - 1;     // 35

// One key element of the lib block and the global it fills.
struct FuncKey {
    const char *key;
    char *dst;
};

constexpr FuncKey kFuncKeys[] = {
    {"lib", dev_lib_path},
    {"install", first_install_func},
    {"manu", manu_dev_func},
    {"oui", oui_dev_func},
    {"class", class_dev_func},
    {"serial", serial_dev_func},
    {"paramkey", pk_dev_func},
    {"upfig", get_upfig},
    {"uplog", get_uplog},
    {"downsys", dev_sysflashsizeget_func},
    {"downkil", dev_killallapps_func},
    {"downpar", dev_parseimagedata_func},
    {"taskwst", dev_writestreamtoflash_func},
    {"taskweb", dev_writestreamtoflash_web_func},
    {"taskfla", dev_flashimage_func},
    {"taskreb", dev_reboot_func},
    {"ca_cert", ca_cert_path},
    {"cl_cert", client_cert_path},
    {"cl_key", client_key_path},
    {"wandev", wan_dev_func},
    {"trcmd", dev_sys_cmd},
    {"factory_reset", dev_factoryreset_func},
    {"diagnostic", dev_diagnostic_func},
};

[[nodiscard]] bool is_template(const TRFObject *n)
{
    return n->name[0] == '0';
}

// Fills node->locate from its parent and its own name: an instance or
// template name (not beginning A-Z) adds atoi(name) in the first free slot.
void fill_locate(TRFObject *node)
{
    if (node->parent != nullptr)
        std::memcpy(node->locate, node->parent->locate, sizeof node->locate);
    else
        std::memset(node->locate, 0, sizeof node->locate);
    if (node->name[0] >= 'A' && node->name[0] <= 'Z')
        return;
    const int number = std::atoi(node->name);
    for (int &slot : node->locate) {
        if (slot == 0) {
            slot = number;
            break;
        }
    }
}

// Links p into node's parameter list: the first one becomes the head, every
// later one goes directly after the head.
void link_param(TRFObject *node, TRFParam *p)
{
    p->parent = node;
    if (node->params == nullptr) {
        p->next = nullptr;
        node->params = p;
        return;
    }
    p->next = node->params->next;
    node->params->next = p;
}

void free_params(TRFParam *p)
{
    while (p != nullptr) {
        TRFParam *next = p->next;
        trf_free_param(p);
        p = next;
    }
}

// Frees n, its following siblings and everything below them. The children of
// each node are spliced in front of its remaining siblings, so the walk needs
// neither recursion nor memory.
void free_chain(TRFObject *n)
{
    while (n != nullptr) {
        if (n->next_layer != nullptr) {
            TRFObject *tail = n->next_layer;
            while (tail->next != nullptr)
                tail = tail->next;
            tail->next = n->next;
            n->next = n->next_layer;
            n->next_layer = nullptr;
        }
        TRFObject *next = n->next;
        free_params(n->params);
        std::free(n);
        n = next;
    }
}

// The next node of a depth-first walk (node, its subtree, its siblings) that
// stays among the descendants and later siblings of the walk's first node,
// whose parent is top_parent.
[[nodiscard]] TRFObject *next_preorder(TRFObject *n, const TRFObject *top_parent)
{
    if (n->next_layer != nullptr)
        return n->next_layer;
    while (n != nullptr) {
        if (n->next != nullptr)
            return n->next;
        if (n->parent == top_parent)
            return nullptr;
        n = n->parent;
    }
    return nullptr;
}

[[nodiscard]] TRFObject *new_object(TRFObject *parent)
{
    auto *n = static_cast<TRFObject *>(std::calloc(1, sizeof(TRFObject)));
    if (n != nullptr)
        n->parent = parent;
    return n;
}

// The value of a required attribute; null, after logging `missing`, when
// the element has none.
[[nodiscard]] const char *required_attr(mxml_node_t *elem, const char *key, const char *missing)
{
    const char *v = xml_find_attr(elem, key);
    if (v == nullptr)
        LOG(LOG_FAIL, MOD_TREE, "%s", missing);
    return v;
}

// The integer value of an optional attribute.
[[nodiscard]] int int_attr(mxml_node_t *elem, const char *key, int absent)
{
    const char *v = xml_find_attr(elem, key);
    return v != nullptr ? std::atoi(v) : absent;
}

// Copies an optional obj_dev_func (add) or obj_instance_func (!add) into
// its field. 0 or -1.
[[nodiscard]] int obj_func_attr(mxml_node_t *elem, TRFObject *node, bool add)
{
    const char *v = xml_find_attr(elem, add ? "obj_dev_func" : "obj_instance_func");
    if (v == nullptr)
        return 0;
    if (std::strlen(v) > kObjFuncMax) {
        LOG(LOG_FAIL, MOD_TREE,
            add ? "Add Object dev func name length must <= %d object name %s!\n"
                : "Get Object dev func name length must <= %d object name %s!\n",
            (int)kObjFuncMax, node->name);
        return -1;
    }
    char *dst = add ? node->obj_dev_func : node->obj_instance_func;
    (void)copy_field(dst, TRF_OBJ_FUNC_SIZE, v);
    return 0;
}

// Reads the attributes of an obj element into node (populateTRFObject).
// Every fault is logged; 0 or -1.
[[nodiscard]] int populate_object(mxml_node_t *elem, TRFObject *node, int j)
{
    int rc = 0;
    // Parameters come before the child objects; one written after them would
    // otherwise turn into an object of its name without a word.
    const char *tag = mxmlGetType(elem) == MXML_ELEMENT ? mxmlGetElement(elem) : nullptr;
    if (tag != nullptr && std::strcmp(tag, "param") == 0) {
        const char *pname = xml_find_attr(elem, "name");
        LOG(LOG_FAIL, MOD_TREE, "parameter %s is written after a child object!\n", pname != nullptr ? pname : "");
        rc = -1;
    }
    node->max = int_attr(elem, "max", 0);
    if (const char *v = required_attr(elem, "rw", "parameter config file doesn't have writable content!\n"))
        node->rw = std::atoi(v);
    else
        rc = -1;
    if (const char *v = required_attr(elem, "name", "parameter configfile lose object name!\n")) {
        if (std::strlen(v) > kObjNameMax) {
            LOG(LOG_FAIL, MOD_TREE,
                j == 0 ? "Object name length must <= %d object name %s!\n"
                       : "tr181 Object name length must <= %d object name %s!\n",
                (int)kObjNameMax, v);
            rc = -1;
        } else {
            (void)copy_field(node->name, sizeof node->name, v);
        }
    } else {
        rc = -1;
    }
    fill_locate(node);
    if (obj_func_attr(elem, node, true) != 0 || obj_func_attr(elem, node, false) != 0)
        rc = -1;
    return rc;
}

// Reads the attributes of a param element into p (populateTRFparam). Every
// fault is logged; 0 or -1.
[[nodiscard]] int populate_param(mxml_node_t *elem, TRFParam *p)
{
    int rc = 0;
    if (trf_set_access_list(p, "Subscriber") != 0) {
        LOG(LOG_FAIL, MOD_TREE, "malloc parameter memory failed!\n");
        rc = -1;
    }
    if (const char *v = required_attr(elem, "name", "paramter configfile lose parameter name!\n")) {
        if (std::strlen(v) > kParamNameMax) {
            LOG(LOG_FAIL, MOD_TREE, "Parameter name length must <= %d parameter name %s!\n", (int)kParamNameMax, v);
            rc = -1;
        } else if (const char *name = trf_intern(v)) {
            p->name = name;
        } else {
            LOG(LOG_FAIL, MOD_TREE, "malloc parameter memory failed!\n");
            rc = -1;
        }
    } else {
        rc = -1;
    }
    if (const char *v = required_attr(elem, "type", "paramter configfile lose parameter type!\n"))
        p->type = v[0];
    else
        rc = -1;
    if (const char *v = required_attr(elem, "rw", "paramter configfile lose parameter writable!\n"))
        p->rw = std::atoi(v);
    else
        rc = -1;
    if (const char *v = required_attr(elem, "dev_func", "paramter configfile lose parameter dev_func!\n")) {
        if (std::strlen(v) > kDevFuncMax) {
            LOG(LOG_FAIL, MOD_TREE, "Param dev_funv name length must <= %d parameter name %s!\n", (int)kDevFuncMax,
                p->name);
            rc = -1;
        } else if (const char *func = trf_intern(v)) {
            p->dev_func = func;
        } else {
            LOG(LOG_FAIL, MOD_TREE, "malloc parameter memory failed!\n");
            rc = -1;
        }
    } else {
        rc = -1;
    }
    p->noti = int_attr(elem, "noti", 0);
    p->noti_rw = int_attr(elem, "noti_rw", 1);
    return rc;
}

// Walks the children of an obj element: param elements become parameters of
// node, the first obj element ends the walk and is returned in *child_obj,
// any other element ends it too. 0 or -1 (faults logged, walk continued).
[[nodiscard]] int populate_children(mxml_node_t *elem, TRFObject *node, mxml_node_t **child_obj)
{
    int rc = 0;
    *child_obj = nullptr;
    for (mxml_node_t *c = mxmlGetFirstChild(elem); c != nullptr; c = mxmlGetNextSibling(c)) {
        const char *name = mxmlGetType(c) == MXML_ELEMENT ? mxmlGetElement(c) : nullptr;
        if (name != nullptr && std::strcmp(name, "param") == 0) {
            TRFParam *p = trf_new_param();
            if (p == nullptr) {
                LOG(LOG_FAIL, MOD_TREE, "malloc parameter memory failed!\n");
                rc = -1;
                continue;
            }
            link_param(node, p);
            if (populate_param(c, p) != 0) {
                LOG(LOG_FAIL, MOD_TREE, "Populate TRF parameter fault!\n");
                rc = -1;
            }
        } else if (name != nullptr && std::strcmp(name, "obj") == 0) {
            *child_obj = c;
            break;
        } else {
            break;
        }
    }
    return rc;
}

// The body of the two loaders: reads the whole file param_conf_path[j].
[[nodiscard]] mxml_node_t *load_param_file(int j)
{
    FilePtr f(std::fopen(param_conf_path[j], "rbe"));
    if (f == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "open j=%d [j=0(tr098) j=1(tr181)] param.xml file failed\n", j);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fileno(f.get()), &st) != 0 || st.st_size < 0) {
        LOG(LOG_FAIL, MOD_TREE, "get parameter xml file size fail!\n");
        return nullptr;
    }
    const auto size = static_cast<size_t>(st.st_size);
    CPtr<char> chars(static_cast<char *>(std::malloc(size + 1)));
    if (chars == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "malloc chars space fail!\n");
        return nullptr;
    }
    const size_t got = std::fread(chars.get(), 1, size, f.get());
    if (got != size)
        LOG(LOG_FAIL, MOD_TREE, "lose some.%d %d\n", (int)got, (int)size);
    return load_param_text(chars.get(), got, j);
}

// Copies one lib key's name attribute into its global (get_attr_value).
[[nodiscard]] int get_attr_value(mxml_node_t *elem, char *dst)
{
    const char *v = xml_find_attr(elem, "name");
    if (v == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "Find Name node in the xml tree fail\n");
        return -1;
    }
    if (std::strlen(v) >= DEV_FUNC_NAME_SIZE) {
        LOG(LOG_FAIL, MOD_TREE, "Input func name characters number must < %d\n", DEV_FUNC_NAME_SIZE);
        return -1;
    }
    (void)copy_field(dst, DEV_FUNC_NAME_SIZE, v);
    return 0;
}

// Asks the device library for the instances of node (dev_object_func):
// ids is the node's max zeroed ints, which the library knows from its own
// tables. 0 or -1.
[[nodiscard]] int dev_object_func(const TRFObject *node, int *ids)
{
    if (handle == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "device library is not open\n");
        return -1;
    }
    (void)dlerror();
    void *sym = dlsym(handle, node->obj_instance_func);
    if (sym == nullptr) {
        const char *err = dlerror();
        LOG(LOG_FAIL, MOD_TREE, "%s\n", err != nullptr ? err : node->obj_instance_func);
        return -1;
    }
    auto fn = reinterpret_cast<board_instance_fn>(sym);
    int locate[TRF_LOCATE_SLOTS];
    std::memcpy(locate, node->locate, sizeof locate);
    if (fn(ids, locate) != 0) {
        LOG(LOG_FAIL, MOD_TREE, "call vendor device func fail!\n");
        return -1;
    }
    return 0;
}

// Copies the parameters of src into dst, in src's list order, each linked
// after the head. 0 or -1 (what was copied stays linked to dst).
[[nodiscard]] int copy_params(TRFObject *dst, const TRFObject *src)
{
    for (const TRFParam *sp = src->params; sp != nullptr; sp = sp->next) {
        TRFParam *p = trf_new_param();
        if (p == nullptr || trf_set_access_list(p, sp->access_list) != 0) {
            trf_free_param(p);
            LOG(LOG_FAIL, MOD_TREE, "malloc memory param_tmp fail!\n");
            return -1;
        }
        const char *access_list = p->access_list;
        *p = *sp; // the name and function name are shared, the access list is not
        p->access_list = access_list;
        link_param(dst, p);
    }
    return 0;
}

// A copy of src with its parameters, under parent, not yet linked anywhere.
[[nodiscard]] TRFObject *copy_node(const TRFObject *src, TRFObject *parent)
{
    auto *d = static_cast<TRFObject *>(std::malloc(sizeof(TRFObject)));
    if (d == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "malloc memory obj_tmp fail!\n");
        return nullptr;
    }
    *d = *src;
    d->parent = parent;
    d->params = nullptr;
    d->next_layer = nullptr;
    d->next = nullptr;
    fill_locate(d);
    if (copy_params(d, src) != 0) {
        free_params(d->params);
        std::free(d);
        return nullptr;
    }
    return d;
}

// Copies the subtree below tmpl under dst. Siblings are copied with each
// node, except that a node named beginning with "0" (a nested template)
// brings none: the instances beside a nested template are not copied.
[[nodiscard]] int copy_subtree(TRFObject *dst, const TRFObject *tmpl)
{
    const TRFObject *s = tmpl->next_layer;
    TRFObject *dparent = dst;
    TRFObject **link = &dst->next_layer;
    while (s != nullptr) {
        TRFObject *d = copy_node(s, dparent);
        if (d == nullptr)
            return -1;
        *link = d;
        if (s->next_layer != nullptr) {
            dparent = d;
            link = &d->next_layer;
            s = s->next_layer;
            continue;
        }
        for (;;) {
            if (!is_template(s) && s->next != nullptr) {
                s = s->next;
                link = &d->next;
                break;
            }
            if (s->parent == tmpl)
                return 0;
            s = s->parent;
            d = d->parent;
            dparent = d->parent;
        }
    }
    return 0;
}

// Copies the template into the zeroed node dst, which becomes instance
// `number` of object (add_sub_object). dst keeps what was copied on failure.
[[nodiscard]] int add_sub_object(TRFObject *dst, const TRFObject *tmpl, TRFObject *object, int number)
{
    *dst = *tmpl;
    dst->parent = object;
    dst->params = nullptr;
    dst->next_layer = nullptr;
    dst->next = nullptr;
    std::memcpy(dst->locate, object->locate, sizeof dst->locate);
    for (int &slot : dst->locate) {
        if (slot == 0) {
            slot = number;
            break;
        }
    }
    if (copy_params(dst, tmpl) != 0 || copy_subtree(dst, tmpl) != 0) {
        LOG(LOG_FAIL, MOD_TREE, "add sub object fail!\n");
        return -1;
    }
    return 0;
}

// Applies every attri.conf record to the trees. A record whose parameter is
// not in the trees fails the build.
[[nodiscard]] int apply_attri_conf()
{
    int count = 0;
    TR_param_attr *raw = nullptr;
    if (read_attr_conf(ATTR_CONF_RECORDS, &count, &raw) != 0) {
        LOG(LOG_FAIL, MOD_TREE, "Can not read the config file j=%d [j=0(tr098) j=1(tr181)]\n", 1);
        return -1;
    }
    CPtr<TR_param_attr> records(raw);
    int rc = 0;
    for (int i = 0; i < count; ++i) {
        const TR_param_attr &rec = records.get()[i];
        char path[TRF_PARAM_NAME_SIZE];
        (void)copy_field(path, sizeof path, rec.name);
        const size_t len = std::strlen(path);
        const int j = std::strncmp(path, "Device.", 7) == 0 ? 1 : 0;
        // Records name parameters; an object path would not give a TRFParam.
        void *found = len > 0 && path[len - 1] != '.' ? param_search(path) : nullptr;
        if (found == nullptr) {
            LOG(LOG_FAIL, MOD_TREE, "Do not find match parameter j=%d [j=0(tr098) j=1(tr181)]\n", j);
            rc = -1;
            continue;
        }
        auto *p = static_cast<TRFParam *>(found);
        p->noti = rec.noti;
        if (trf_set_access_list(p, rec.access_list) != 0) {
            LOG(LOG_FAIL, MOD_TREE, "malloc parameter memory failed!\n");
            rc = -1;
        }
    }
    return rc;
}

} // namespace

mxml_node_t *load_param_text(const char *text, size_t len, int j)
{
    const char *fail_msg = j == 0 ? "load string to xml tree fail!\n" : "load string to tr181 xml tree fail!\n";
    const auto *begin = static_cast<const char *>(memmem(text, len, kBeginMark, kBeginLen));
    const char *end = nullptr;
    if (begin != nullptr) {
        const char *after = begin + kBeginLen;
        end = static_cast<const char *>(memmem(after, len - static_cast<size_t>(after - text), kEndMark, kEndLen));
    }
    if (end == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "%s", fail_msg);
        return nullptr;
    }
    end += kEndLen;
    CPtr<char> str(static_cast<char *>(std::malloc(static_cast<size_t>(end - begin) + 1)));
    if (str == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "malloc str space fail!\n");
        return nullptr;
    }
    // Keep tags only: whatever lies between a '>' and the next '<' goes.
    char *out = str.get();
    bool between = false;
    for (const char *c = begin; c < end; ++c) {
        if (between && *c != '<')
            continue;
        between = *c == '>';
        *out++ = *c;
    }
    *out = '\0';

    // The document node holds every top-level node of the text, the leading
    // comment included; its own name is never searched.
    XmlPtr doc(mxmlNewElement(MXML_NO_PARENT, "document"));
    if (doc == nullptr || mxmlLoadString(doc.get(), str.get(), MXML_OPAQUE_CALLBACK) == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "%s", fail_msg);
        return nullptr;
    }
    return doc.release();
}

mxml_node_t *Loadfile_to_memory(void)
{
    return load_param_file(0);
}

mxml_node_t *Load181file_to_memory(void)
{
    return load_param_file(1);
}

int create_param_tree(mxml_node_t *elem, TRFObject *node, int j)
{
    int rc = 0;
    TRFObject *const top_parent = node->parent;
    mxml_node_t *e = elem;
    TRFObject *n = node;
    // Depth first in document order, so that faults are logged in file order.
    while (e != nullptr) {
        if (populate_object(e, n, j) != 0) {
            LOG(LOG_FAIL, MOD_TREE, "Populate TRF object fault!\n");
            rc = -1;
        }
        mxml_node_t *child_obj = nullptr;
        if (populate_children(e, n, &child_obj) != 0)
            rc = -1;
        if (child_obj != nullptr) {
            TRFObject *c = new_object(n);
            if (c != nullptr) {
                n->next_layer = c;
                e = child_obj;
                n = c;
                continue;
            }
            LOG(LOG_FAIL, MOD_TREE, "malloc object next layer memory failed\n");
            rc = -1;
        }
        // Every element after the first child obj is a further object of the
        // same parent, whatever its name; climb when a level is done.
        for (;;) {
            mxml_node_t *sib = mxmlGetNextSibling(e);
            if (sib != nullptr) {
                TRFObject *s = new_object(n->parent);
                if (s != nullptr) {
                    n->next = s;
                    e = sib;
                    n = s;
                    break;
                }
                LOG(LOG_FAIL, MOD_TREE, "malloc object child memory failed\n");
                rc = -1;
            }
            if (n->parent == top_parent) {
                e = nullptr;
                break;
            }
            e = mxmlGetParent(e);
            n = n->parent;
        }
    }
    if (rc != 0)
        LOG(LOG_FAIL, MOD_TREE, "create parameter tree fail!\n");
    return rc;
}

int get_dev_func_name(mxml_node_t *doc)
{
    mxml_node_t *lib = xml_find_element(doc, "lib");
    if (lib == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "Find Lib node in the xml tree fail\n");
        return -1;
    }
    int rc = 0;
    for (mxml_node_t *e = lib; e != nullptr; e = mxmlGetNextSibling(e)) {
        const char *name = mxmlGetType(e) == MXML_ELEMENT ? mxmlGetElement(e) : nullptr;
        const FuncKey *key = nullptr;
        for (const FuncKey &k : kFuncKeys) {
            if (name != nullptr && std::strcmp(name, k.key) == 0) {
                key = &k;
                break;
            }
        }
        if (key == nullptr) {
            LOG(LOG_FAIL, MOD_TREE, "name %s is wrong!\n", name != nullptr ? name : "");
            rc = -1;
            continue;
        }
        if (get_attr_value(e, key->dst) != 0) {
            LOG(LOG_FAIL, MOD_TREE, "get attr value fail\n");
            rc = -1;
        }
    }
    return rc;
}

int init_multi_obj(TRFObject *top)
{
    int rc = 0;
    const TRFObject *const top_parent = top->parent;
    // New instances are linked before the walk reaches them, so objects
    // inside them are visited too, with the outer numbers in locate.
    for (TRFObject *n = top; n != nullptr; n = next_preorder(n, top_parent)) {
        if (n->rw != 2 || n->parent == nullptr || is_template(n->parent) ||
            std::isdigit(static_cast<unsigned char>(n->name[0])) != 0)
            continue;
        const int max = n->max > 0 ? n->max : 0;
        CPtr<int> ids(static_cast<int *>(std::calloc(max > 0 ? static_cast<size_t>(max) : 1, sizeof(int))));
        if (ids == nullptr || dev_object_func(n, ids.get()) != 0) {
            LOG(LOG_FAIL, MOD_TREE, "get instance_num fail!\n");
            rc = -1;
            continue;
        }
        for (int i = 0; i < max; ++i) {
            const int number = ids.get()[i];
            if (number == 0)
                continue;
            LOG(LOG_TRACE, MOD_TREE, "new add instance name %d !\n", number);
            if (add_object_tree(number, n) == 0) {
                LOG(LOG_TRACE, MOD_TREE, "add object %d success!\n", number);
            } else {
                LOG(LOG_FAIL, MOD_TREE, "add object %d fail!\n", number);
                rc = -1;
            }
        }
    }
    if (rc != 0)
        LOG(LOG_FAIL, MOD_TREE, "add object fail!\n");
    return rc;
}

int add_object_tree(int number, TRFObject *object)
{
    if (object == nullptr)
        return -1;
    TRFObject *tmpl = object->next_layer;
    if (tmpl == nullptr || std::strcmp(tmpl->name, "0") != 0) {
        LOG(LOG_FAIL, MOD_TREE, "config file fault first name is '0'!\n");
        return -1;
    }
    // Instance numbers start at 1: a node named "0" would be a second
    // template, a negative one would not parse back from a path.
    if (number <= 0) {
        LOG(LOG_FAIL, MOD_TREE, "Instance number %d is not valid!\n", number);
        return -1;
    }
    TRFObject *last = tmpl;
    for (TRFObject *s = tmpl->next; s != nullptr; s = s->next) {
        if (std::atoi(s->name) == number) {
            LOG(LOG_FAIL, MOD_TREE, "This instance number is eixst in tree:%d!\n", number);
            return -1;
        }
        last = s;
    }
    auto *inst = static_cast<TRFObject *>(std::calloc(1, sizeof(TRFObject)));
    if (inst == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "malloc memory trobj_tmp fail!\n");
        return -1;
    }
    // The copy is linked only once complete, so a failure leaves the tree as
    // it was.
    if (add_sub_object(inst, tmpl, object, number) != 0) {
        free_object_subtree(inst);
        LOG(LOG_FAIL, MOD_TREE, "call add sub object fail!\n");
        return -1;
    }
    char *const end = inst->name + sizeof inst->name - 1;
    *std::to_chars(inst->name, end, number).ptr = '\0';
    last->next = inst;
    return 0;
}

void del_object(TRFObject *object, TRFObject *instance)
{
    if (object == nullptr || instance == nullptr)
        return;
    TRFObject **link = &object->next_layer;
    while (*link != nullptr && *link != instance)
        link = &(*link)->next;
    if (*link == nullptr) {
        // Freeing a node that is still linked elsewhere would corrupt the tree.
        LOG(LOG_FAIL, MOD_TREE, "object %s is not a child of %s!\n", instance->name, object->name);
        return;
    }
    *link = instance->next;
    instance->next = nullptr;
    LOG(LOG_TRACE, MOD_TREE, "have deleted object!\n");
    free_object_subtree(instance);
}

void free_object_subtree(TRFObject *node)
{
    if (node == nullptr)
        return;
    node->next = nullptr;
    free_chain(node);
}

void free_object_tree(TRFObject *top)
{
    if (top == nullptr)
        return;
    free_chain(top->next_layer);
    free_chain(top->next);
    free_params(top->params);
    std::memset(top, 0, sizeof *top);
}

void *param_search(const char *path)
{
    if (path == nullptr)
        return &root;
    // A private copy, cut into components in place.
    char buf[TRF_PATH_MAX + 1];
    const size_t len = strnlen(path, sizeof buf);
    if (len == 0 || len > TRF_PATH_MAX) {
        LOG(LOG_FAIL, MOD_TREE, "Find params failed!\n");
        return nullptr;
    }
    std::memcpy(buf, path, len + 1);

    char *comp = std::strchr(buf, '.');
    const size_t first_len = comp != nullptr ? static_cast<size_t>(comp - buf) : len;
    TRFObject *node;
    if (first_len == sizeof kTr098Root - 1 && std::memcmp(buf, kTr098Root, first_len) == 0) {
        node = &root;
    } else if (first_len == sizeof kTr181Root - 1 && std::memcmp(buf, kTr181Root, first_len) == 0) {
        node = &root181;
    } else {
        LOG(LOG_FAIL, MOD_TREE, "tr098 tr181 Device is not match  string=%s\n", buf);
        return nullptr;
    }
    if (comp == nullptr)
        return nullptr; // a bare root name
    if (std::strstr(buf, "..") != nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "wrong parameter path\n");
        return nullptr;
    }
    const bool is_param = buf[len - 1] != '.';

    // One object level per further dot.
    ++comp;
    for (char *dot = std::strchr(comp, '.'); dot != nullptr; dot = std::strchr(comp, '.')) {
        *dot = '\0';
        TRFObject *child = nullptr;
        if (std::strcmp(comp, "0") != 0) {
            for (child = node->next_layer; child != nullptr; child = child->next) {
                if (std::strcmp(child->name, comp) == 0)
                    break;
            }
        }
        if (child == nullptr) {
            LOG(LOG_FAIL, MOD_TREE, "layer search parameter path error\n");
            return nullptr;
        }
        node = child;
        comp = dot + 1;
    }
    if (!is_param)
        return node;
    for (TRFParam *p = node->params; p != nullptr; p = p->next) {
        if (std::strcmp(p->name, comp) == 0)
            return p;
    }
    if (node->parent == nullptr)
        LOG(LOG_FAIL, MOD_TREE, "parameter in full is not found\n");
    else
        LOG(LOG_FAIL, MOD_TREE, "parameter in full path is not found\n");
    return nullptr;
}

int init_object_tree(void)
{
    for (int j = 0; j < 2; ++j) {
        TRFObject *top = j == 0 ? &root : &root181;
        XmlPtr doc(j == 0 ? Loadfile_to_memory() : Load181file_to_memory());
        if (doc == nullptr) {
            LOG(LOG_FAIL, MOD_TREE, j == 0 ? "load tr098 param.xml file failed\n" : "load tr181 param.xml file failed\n");
            return -1;
        }
        mxml_node_t *obj = xml_find_element(doc.get(), "obj");
        if (obj == nullptr) {
            LOG(LOG_FAIL, MOD_TREE, "Find OBJ node in the j=%d [j=0(tr098) j=1(tr181)] xml tree fail\n", j);
            return -1;
        }
        std::memset(top, 0, sizeof *top);
        const int built = create_param_tree(obj, top, j);
        if (built != 0)
            LOG(LOG_FAIL, MOD_TREE, "build object structure failed j=%d [j=0(tr098) j=1(tr181)]\n", j);
        // The lib block is read even after a tree fault, so that one run
        // names every fault of the file.
        const int funcs = get_dev_func_name(doc.get());
        if (built != 0 || funcs != 0)
            return -1;
        doc.reset();
        if (init_multi_obj(top) != 0) {
            LOG(LOG_FAIL, MOD_TREE, "init multi object fail!j=%d [j=0(tr098) j=1(tr181)]\n", j);
            return -1;
        }
        if (init_attr() != 0) {
            LOG(LOG_FAIL, MOD_TREE, "initial attr_conf file failed j=%d [j=0(tr098) j=1(tr181)]\n", j);
            return -1;
        }
    }
    return apply_attri_conf();
}
