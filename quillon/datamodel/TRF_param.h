/* The agent's two parameter trees: TR-098 under `root` (param.xml) and
 * TR-181 under `root181` (param_tr181.xml).
 *
 * Both trees are built once at start-up from the description files, live
 * until the process ends and are guarded by tree_lock (global_res.h) once the
 * agent's threads run. Values are never kept here: every parameter names the
 * device library function (dev_func) that reads or writes it.
 *
 * A parameter's name and function name are shared strings (trf_intern): they
 * repeat across instances and objects, and hundreds of parameters with fixed
 * buffers for them would hold mostly zeros. The widths below stay the limits
 * of what the description files may give.
 */
#ifndef QUILLON_DATAMODEL_TRF_PARAM_H
#define QUILLON_DATAMODEL_TRF_PARAM_H

#include <mxml.h>

struct TRFParam;

/* One object, instance or instance template ("0"); zero-filled on creation. */
struct TRFObject {
    char name[48];              /* last path component, at most 47 characters */
    int rw;                     /* 0 fixed; else instances may be added/deleted;
                                   2 also listed by the device at start-up */
    int max;                    /* most instances AddObject may create */
    int locate[4];              /* instance numbers along the path, outermost first */
    TRFParam *params;           /* first parameter of this object */
    TRFObject *parent;          /* null for a root */
    TRFObject *next_layer;      /* first child object */
    TRFObject *next;            /* next sibling object */
    char obj_dev_func[36];      /* adds and deletes instances, at most 35 characters */
    char obj_instance_func[36]; /* lists the device's instances, at most 35 characters */
};

/* One parameter; made by trf_new_param, freed by trf_free_param. */
struct TRFParam {
    const char *name;        /* last path component, at most 255 characters; shared */
    const char *dev_func;    /* gets and sets the value, at most 149 characters; shared */
    const char *access_list; /* "Subscriber" unless attri.conf says otherwise, at most
                                65 characters; set only with trf_set_access_list */
    TRFParam *next;          /* next parameter of the same object */
    TRFObject *parent;       /* owning object */
    int rw;                  /* 0 read-only, 1 write-only, 2 read-write */
    int noti;                /* notification: 0 off, 1 passive, 2 active */
    int noti_rw;             /* 1: the ACS may change noti; 0: it may not */
    char type;               /* s string, b boolean, i int, u unsignedInt, d dateTime, B base64 */
};

/* Field widths, with the terminating NUL. */
#define TRF_OBJ_NAME_SIZE 48
#define TRF_PARAM_NAME_SIZE 256
#define TRF_DEV_FUNC_SIZE 150
#define TRF_OBJ_FUNC_SIZE 36
#define TRF_ACCESS_LIST_SIZE 66
#define TRF_LOCATE_SLOTS 4

/* The longest path param_search resolves. */
#define TRF_PATH_MAX 255

/* The shared copy of `s`: equal strings give the same pointer, which stays
 * valid until the process ends. Null when out of memory. Any thread. */
[[nodiscard]] const char *trf_intern(const char *s);

/* A parameter with every number 0 and every string "", linked nowhere; null
 * when out of memory. */
[[nodiscard]] TRFParam *trf_new_param(void);

/* Frees a parameter made by trf_new_param (or a copy's access list with it). */
void trf_free_param(TRFParam *p);

/* Sets p's access list to the first TRF_ACCESS_LIST_SIZE - 1 characters of
 * `list`. 0, or -1 with p unchanged when out of memory. */
[[nodiscard]] int trf_set_access_list(TRFParam *p, const char *list);

/* The two roots, static nodes filled from the first obj element of their
 * file. Guarded by tree_lock after start-up. */
extern TRFObject root;
extern TRFObject root181;

/* The function-name table, filled from the lib block of param.xml and then
 * of param_tr181.xml (the later file wins). Written only by
 * init_object_tree during start-up, read-only afterwards. */
#define DEV_FUNC_NAME_SIZE 50
extern char dev_lib_path[DEV_FUNC_NAME_SIZE];                    /* lib (kept only) */
extern char first_install_func[DEV_FUNC_NAME_SIZE];              /* install */
extern char manu_dev_func[DEV_FUNC_NAME_SIZE];                   /* manu */
extern char oui_dev_func[DEV_FUNC_NAME_SIZE];                    /* oui */
extern char class_dev_func[DEV_FUNC_NAME_SIZE];                  /* class */
extern char serial_dev_func[DEV_FUNC_NAME_SIZE];                 /* serial */
extern char pk_dev_func[DEV_FUNC_NAME_SIZE];                     /* paramkey */
extern char get_upfig[DEV_FUNC_NAME_SIZE];                       /* upfig */
extern char get_uplog[DEV_FUNC_NAME_SIZE];                       /* uplog */
extern char dev_sysflashsizeget_func[DEV_FUNC_NAME_SIZE];        /* downsys */
extern char dev_killallapps_func[DEV_FUNC_NAME_SIZE];            /* downkil */
extern char dev_parseimagedata_func[DEV_FUNC_NAME_SIZE];         /* downpar */
extern char dev_writestreamtoflash_func[DEV_FUNC_NAME_SIZE];     /* taskwst */
extern char dev_writestreamtoflash_web_func[DEV_FUNC_NAME_SIZE]; /* taskweb */
extern char dev_flashimage_func[DEV_FUNC_NAME_SIZE];             /* taskfla */
extern char dev_reboot_func[DEV_FUNC_NAME_SIZE];                 /* taskreb */
extern char ca_cert_path[DEV_FUNC_NAME_SIZE];                    /* ca_cert (kept only) */
extern char client_cert_path[DEV_FUNC_NAME_SIZE];                /* cl_cert (kept only) */
extern char client_key_path[DEV_FUNC_NAME_SIZE];                 /* cl_key (kept only) */
extern char wan_dev_func[DEV_FUNC_NAME_SIZE];                    /* wandev */
extern char dev_sys_cmd[DEV_FUNC_NAME_SIZE];                     /* trcmd */
extern char dev_factoryreset_func[DEV_FUNC_NAME_SIZE];           /* factory_reset */
extern char dev_diagnostic_func[DEV_FUNC_NAME_SIZE];             /* diagnostic */

/* Builds both trees from param_conf_path[0] and [1], reads their lib blocks,
 * creates the instances the device library reports, makes sure attri.conf
 * exists and applies its records. Every fault is logged; 0, or -1 on any.
 * Start-up only, before other threads exist; needs `handle` open. */
[[nodiscard]] int init_object_tree(void);

/* Resolves a path to a TRFObject (path ends in ".") or a TRFParam (it does
 * not); null when not found or longer than TRF_PATH_MAX. A null path gives
 * &root. Takes no lock and allocates nothing. */
[[nodiscard]] void *param_search(const char *path);

/* Creates instance `number` (> 0) of the multi-instance `object` from its
 * template "0", appended after its last instance. 0, or -1 with the tree
 * unchanged. */
[[nodiscard]] int add_object_tree(int number, TRFObject *object);

/* Unlinks `instance` from `object`'s children and frees it with its whole
 * subtree and all parameter records. */
void del_object(TRFObject *object, TRFObject *instance);

/* --- The steps of init_object_tree, for the fuzzer, tests and benchmarks. */

/* Reads param_conf_path[0] (TR-098) or [1] (TR-181), keeps the text from
 * "<!--Param.xml" to the first following "</TR069>" without what lies
 * between a '>' and the next '<', and parses it. The document (to be freed
 * with mxmlDelete), or null. */
[[nodiscard]] mxml_node_t *Loadfile_to_memory(void);
[[nodiscard]] mxml_node_t *Load181file_to_memory(void);

/* The cut and parse of the loaders over text of len bytes (NULs allowed);
 * j is 0 for TR-098, 1 for TR-181 (log texts only). */
[[nodiscard]] mxml_node_t *load_param_text(const char *text, size_t len, int j);

/* Builds the node `node` (zeroed, parent already set) and everything below
 * and after it from the obj element `elem`. j as above. Continues past
 * faults so that all are logged; 0 or -1. */
[[nodiscard]] int create_param_tree(mxml_node_t *elem, TRFObject *node, int j);

/* Fills the function-name table from the lib block of the document. 0/-1. */
[[nodiscard]] int get_dev_func_name(mxml_node_t *doc);

/* Creates, through the device library's obj_instance_func, the instances of
 * every rw=2 object of the tree under `top`. 0 or -1. */
[[nodiscard]] int init_multi_obj(TRFObject *top);

/* Frees every node and parameter hanging off the root node `top` (its
 * subtree and the siblings built after it) and zeroes *top. The agent never
 * frees its trees; tests, the fuzzer and benchmarks do. */
void free_object_tree(TRFObject *top);

/* Frees `node`, its parameters and its whole subtree; `node` must already be
 * unlinked from its parent and siblings. */
void free_object_subtree(TRFObject *node);

#endif
