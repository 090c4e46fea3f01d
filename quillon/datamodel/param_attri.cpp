// attri.conf: creation, reading, the database copy and the removal of an
// instance's records.
#include "param_attri.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "TRF_param.h"
#include "agent_conf.h"
#include "c_alloc.h"
#include "cfgdb.h"
#include "fixed_str.h"
#include "logger.h"
#include "reply_stream.h"
#include "rpc_handlers.h"
#include "rpc_util.h"
#include "soapgen.h"
#include "xml_find.h"

namespace {

// attri.conf is a native int32_t count followed by TR_param_attr records. Only the first count
// records are counted; bytes after them may remain from earlier writes.
constexpr size_t kCountSize = sizeof(int32_t);

// Replaces attri.conf with the len bytes of data. The file must survive a
// power cut: replace_file writes a temporary file, flushes it and renames
// it over the old one. 0, -1 (cannot create) or -2 (cannot write).
[[nodiscard]] int replace_attr_file(const void *data, size_t len)
{
    return replace_file(attri_conf_path, data, len, 0644);
}

// Replaces attri.conf with exactly the count and records given.
[[nodiscard]] int replace_attr_conf(int32_t count, const TR_param_attr *records)
{
    // The file is exactly header plus count records, so any bytes past them are dropped. A count
    // of 0 gives a 4-byte file.
    const size_t body = sizeof(TR_param_attr) * static_cast<size_t>(count);
    std::vector<char> bytes(kCountSize + body);
    std::memcpy(bytes.data(), &count, kCountSize);
    if (body > 0)
        std::memcpy(bytes.data() + kCountSize, records, body);
    return replace_attr_file(bytes.data(), bytes.size());
}

// The whole of attri.conf. 0 or -1.
[[nodiscard]] int read_attr_file(std::vector<char> *bytes)
{
    // Appends to *bytes without clearing it first; load_attri_edit clears the image before
    // calling.
    FilePtr f(std::fopen(attri_conf_path, "rbe"));
    if (f == nullptr)
        return -1;
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        bytes->insert(bytes->end(), chunk, chunk + n);
    return std::ferror(f.get()) != 0 ? -1 : 0;
}

// The records of attri.conf that count. 0 or -1 (logged).
int read_attr_records(std::vector<TR_param_attr> *out)
{
    int count = 0;
    TR_param_attr *raw = nullptr;
    if (read_attr_conf(ATTR_CONF_RECORDS, &count, &raw) != 0) {
        LOG(LOG_FAIL, MOD_TREE, "Can't open %s \n", attri_conf_path);
        return -1;
    }
    CPtr<TR_param_attr> records(raw);
    // With a count of 0 the raw pointer is null, and assigning the empty range leaves out empty.
    out->assign(records.get(), records.get() + count);
    return 0;
}

} // namespace

int init_attr(void)
{
    struct stat st {};
    // Any existing file is kept as it is, whatever its content. Only a missing one is created with
    // a count of 0 and copied into the database.
    if (stat(attri_conf_path, &st) == 0)
        return 0;
    LOG(LOG_TRACE, MOD_TREE, "The configure file %s doesn't exit, create it\n", attri_conf_path);
    const int rc = replace_attr_conf(0, nullptr);
    if (rc != 0) {
        LOG(LOG_FAIL, MOD_TREE, rc == -1 ? "Can't initialize attri.conf file\n"
                                         : "Can't write INITSIZE into attri.conf file\n");
        return -1;
    }
    if (copy_attr_conf_to_cdb() != 0) {
        LOG(LOG_FAIL, MOD_TREE, "Can't initialize attri.conf file to CDBID\n");
        return -1;
    }
    return 0;
}

int read_attr_conf(int mode, int *count, TR_param_attr **records)
{
    // Count mode needs only count; records mode also needs records. Any other mode, or a missing
    // pointer, gives -1 before the file is opened.
    if (count == nullptr || (mode != ATTR_CONF_COUNT && (mode != ATTR_CONF_RECORDS || records == nullptr)))
        return -1;
    *count = 0;
    if (records != nullptr)
        *records = nullptr;
    FilePtr f(std::fopen(attri_conf_path, "rbe"));
    if (f == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "open attr_conf file failed\n");
        return -1;
    }
    int32_t n = 0;
    if (std::fread(&n, kCountSize, 1, f.get()) != 1) {
        LOG(LOG_FAIL, MOD_TREE, "Can not read the number of attributes form the config file\n");
        return -1;
    }
    if (mode == ATTR_CONF_COUNT) {
        *count = n;
        return 0;
    }
    // The count must be one the file can hold, before anything is allocated.
    struct stat st {};
    // For example, n = 3 needs at least 4 + 3 * sizeof(TR_param_attr) bytes. A negative count or a
    // shorter file is refused, while a longer file is accepted and its extra bytes are not read.
    if (n < 0 || fstat(fileno(f.get()), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < kCountSize + sizeof(TR_param_attr) * static_cast<uint64_t>(n)) {
        LOG(LOG_FAIL, MOD_TREE, "Can not read attribute form attr_conf\n");
        return -1;
    }
    // A count of 0 returns success with *records still null.
    if (n == 0)
        return 0;
    CPtr<TR_param_attr> buf(static_cast<TR_param_attr *>(std::malloc(sizeof(TR_param_attr) * static_cast<size_t>(n))));
    if (buf == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "malloc space for TR_param_attr failed\n ");
        return -1;
    }
    if (std::fread(buf.get(), sizeof(TR_param_attr), static_cast<size_t>(n), f.get()) != static_cast<size_t>(n)) {
        LOG(LOG_FAIL, MOD_TREE, "Can not read attribute form attr_conf\n");
        return -1;
    }
    *count = n;
    *records = buf.release();
    return 0;
}

int copy_attr_conf_to_cdb(void)
{
    FilePtr f(std::fopen(attri_conf_path, "rbe"));
    if (f == nullptr)
        return -1;
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return -1;
    int rc = 0;
    // The file is stored in ATTRI_CONF_CHUNK pieces under consecutive keys starting at
    // CDBID_ATTRI_CONF. For example, a file 2.5 chunks long fills keys K, K+1 and K+2 (the half
    // piece), then K+3 is removed. A file exactly 2 chunks long needs one more read returning 0
    // before the loop ends at K+2.
    unsigned int key = CDBID_ATTRI_CONF;
    char chunk[ATTRI_CONF_CHUNK];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
        if (n == 0)
            break;
        if (write_cfgdb(h, key, chunk, static_cast<int>(n), CDB_W_NONE) < 0) {
            rc = -1;
            break;
        }
        ++key;
        if (n < sizeof chunk)
            break;
    }
    if (rc == 0 && std::ferror(f.get()) != 0)
        rc = -1;
    // The table ends at the first missing key: drop what an older, longer
    // copy left behind.
    if (rc == 0) {
        const int rm = write_cfgdb(h, key, nullptr, 0, CDB_W_RMID);
        // CDB_RC_NOID means that key did not exist, which already ends the table, so it is not
        // treated as a failure.
        if (rm < 0 && rm != CDB_RC_NOID)
            rc = -1;
    }
    // A failed close makes the whole copy fail even if every write succeeded.
    if (close_cfgdb(h) != CDB_RC_SUCCESS)
        rc = -1;
    return rc;
}

int del_attri_conf(const char *path, const TRFObject *instance)
{
    // Without its final dot, "X.1" would also take the records of "X.12.".
    const size_t plen = path != nullptr ? std::strlen(path) : 0;
    if (plen == 0 || path[plen - 1] != '.')
        return -1;
    int count = 0;
    TR_param_attr *raw = nullptr;
    if (read_attr_conf(ATTR_CONF_RECORDS, &count, &raw) != 0)
        return -1;
    CPtr<TR_param_attr> records(raw);
    // A record belongs to the instance when its path begins with the
    // instance path. (A match anywhere else would also hit the other tree:
    // "Device.X.1." lies inside "InternetGatewayDevice.X.1.Y".)
    int kept = 0;
    // The kept records are moved down in place, keeping their order. For example, with path
    // "X.1.", "X.1.Name" is removed while "X.12.Name" and "X.1" stay.
    for (int i = 0; i < count; ++i) {
        const TR_param_attr &rec = records.get()[i];
        // strnlen is bounded by the field size because a stored name may fill the field with no
        // terminator.
        const bool belongs = strnlen(rec.name, sizeof rec.name) >= plen && std::memcmp(rec.name, path, plen) == 0;
        if (belongs)
            continue;
        if (kept != i)
            records.get()[kept] = rec;
        ++kept;
    }
    LOG(LOG_TRACE, MOD_TREE, "remove %d attri.conf records of %s (instance %s)\n", count - kept, path,
        instance != nullptr ? instance->name : "");
    // When nothing matched, the file is not rewritten. Otherwise only the kept records are
    // written; this function does not copy the file into the database.
    if (kept == count)
        return 0;
    return replace_attr_conf(kept, records.get());
}

int write_attr_conf(int mode, int count, const TR_param_attr *records)
{
    if ((mode != ATTR_CONF_COUNT && mode != ATTR_CONF_RECORDS) || count < 0 ||
        (mode == ATTR_CONF_RECORDS && count > 0 && records == nullptr))
        return -1;
    // The existing image is kept and only its header and first count slots are overwritten. For
    // example, with 5 records on file, writing 3 records leaves slots 3 and 4 on disk but
    // uncounted. Count mode changes only the header.
    std::vector<char> bytes;
    if (read_attr_file(&bytes) != 0) {
        LOG(LOG_FAIL, MOD_TREE, "open attr_conf file failed\n");
        return -1;
    }
    const int32_t n = count;
    const size_t body = mode == ATTR_CONF_RECORDS ? sizeof(TR_param_attr) * static_cast<size_t>(count) : 0;
    if (bytes.size() < kCountSize + body)
        bytes.resize(kCountSize + body, '\0');
    std::memcpy(bytes.data(), &n, kCountSize);
    if (body > 0)
        std::memcpy(bytes.data() + kCountSize, records, body);
    if (replace_attr_file(bytes.data(), bytes.size()) != 0) {
        LOG(LOG_FAIL, MOD_TREE, "Can't write %s\n", attri_conf_path);
        return -1;
    }
    return copy_attr_conf_to_cdb();
}

int edit_attri_conf(int op, int k, const TR_param_attr *record)
{
    std::vector<TR_param_attr> out;
    if (read_attr_records(&out) != 0)
        return -1;
    // Only the counted records are edited and written back, so a removal shifts every later record
    // down by one slot.
    const int count = static_cast<int>(out.size());
    switch (op) {
    case ATTRI_APPEND:
        if (record == nullptr)
            return -1;
        // After the last record that counts, not after whatever an earlier
        // removal left at the end of the file.
        out.push_back(*record);
        break;
    case ATTRI_REMOVE:
        if (k < 0 || k >= count)
            return -1;
        out.erase(out.begin() + k);
        break;
    case ATTRI_REPLACE:
        if (record == nullptr || k < 0 || k >= count)
            return -1;
        // Replace keeps the record's name and changes only its notification and access list.
        out[static_cast<size_t>(k)].noti = record->noti;
        std::memcpy(out[static_cast<size_t>(k)].access_list, record->access_list, sizeof record->access_list);
        break;
    default:
        return -1;
    }
    return write_attr_conf(ATTR_CONF_RECORDS, static_cast<int>(out.size()), out.data());
}

namespace {

// The index of the record for path, or records.size().
size_t find_record(const std::vector<TR_param_attr> &records, const char *path)
{
    size_t k = 0;
    // Names are compared exactly, bounded by the field size; the first matching record wins.
    while (k < records.size() && strncmp(records[k].name, path, sizeof records[k].name) != 0)
        ++k;
    return k;
}

// Puts rec into slot k of a file image, growing the image when needed.
void put_slot(std::vector<char> *image, size_t k, const TR_param_attr &rec)
{
    // Slot k starts after the count header. For example, k = 2 starts at 4 + 2 *
    // sizeof(TR_param_attr); growing the image fills the gap with zeros.
    const size_t at = kCountSize + sizeof(TR_param_attr) * k;
    if (image->size() < at + sizeof rec)
        image->resize(at + sizeof rec, '\0');
    std::memcpy(image->data() + at, &rec, sizeof rec);
}

int load_attri_edit(AttriEdit *edit)
{
    // The records and the raw file image are read once per edit, and every later handle_conf of
    // the same edit works on these copies.
    if (edit->loaded)
        return 0;
    edit->image.clear();
    if (read_attr_records(&edit->records) != 0 || read_attr_file(&edit->image) != 0)
        return -1;
    edit->loaded = true;
    return 0;
}

} // namespace

int param_in_attri_conf(const char *path)
{
    std::vector<TR_param_attr> records;
    if (read_attr_records(&records) != 0)
        return -1;
    const size_t k = find_record(records, path);
    // -1 means the file could not be read; -2 means it holds no record for path.
    return k < records.size() ? static_cast<int>(k) : -2;
}

int handle_conf(AttriEdit *edit, AttriDecision decision, const char *path, const TRFParam *p)
{
    if (decision == ATTRI_NONE)
        return 0;
    if (load_attri_edit(edit) != 0)
        return -1;
    auto &recs = edit->records;
    const size_t k = find_record(recs, path);
    // Dropping a path with no record changes nothing. For example, dropping B from A,B,C leaves
    // A,C, which finish_attri_edit writes into slots 0 and 1 under a count of 2, while slot 2
    // keeps C.
    if (decision == ATTRI_DROP) {
        if (k == recs.size())
            return 0;
        // Removing one record rewrites one slot fewer: the last slot keeps
        // the record that was there.
        put_slot(&edit->image, recs.size() - 1, recs.back());
        recs.erase(recs.begin() + static_cast<std::ptrdiff_t>(k));
        edit->changed = true;
        return 0;
    }
    // A new record is appended at index k, the old size, so recs[k] below is that new record. A
    // path too long for the name field fails with -1.
    if (k == recs.size()) {
        TR_param_attr rec{};
        if (copy_field(rec.name, sizeof rec.name, path) != 0)
            return -1;
        recs.push_back(rec);
    }
    recs[k].noti = p->noti;
    (void)copy_field(recs[k].access_list, sizeof recs[k].access_list, p->access_list);
    edit->changed = true;
    return 0;
}

int finish_attri_edit(AttriEdit *edit)
{
    // An edit that changed nothing writes neither the file nor the database.
    if (!edit->changed)
        return 0;
    // Every record is written into the image over the header and its slots, and bytes past them
    // stay. -1 means the file was not written; -2 means it was written but not copied into the
    // database, and process_set_para_attr tells the two apart.
    const int32_t n = static_cast<int32_t>(edit->records.size());
    if (edit->image.size() < kCountSize)
        edit->image.resize(kCountSize, '\0');
    std::memcpy(edit->image.data(), &n, kCountSize);
    for (size_t k = 0; k < edit->records.size(); ++k)
        put_slot(&edit->image, k, edit->records[k]);
    if (replace_attr_file(edit->image.data(), edit->image.size()) != 0) {
        LOG(LOG_FAIL, MOD_TREE, "Can't write %s\n", attri_conf_path);
        return -1;
    }
    edit->changed = false;
    return copy_attr_conf_to_cdb() == 0 ? 0 : -2;
}

// ---- GetParameterAttributes and SetParameterAttributes

namespace {

struct AttrList {
    // count is the number of structs emitted so far; budget tracks the reply's serialised size
    // against the limit of one message.
    int count;
    ReplyBudget budget;
};

// Adds one ParameterAttributeStruct. 0, 9002, or 9004 when the reply would
// no longer fit one message.
int add_attr_struct(AttrList *out, const std::string &name, const TRFParam *p)
{
    // <ParameterAttributeStruct><Name>N</Name><Notification>2</Notification><AccessList
    // SOAP-ENC:arrayType="xsd:string[1]"><string>A</string></AccessList></ParameterAttributeStruct>
    const size_t size = sizeof "<ParameterAttributeStruct><Name></Name><Notification></Notification>" - 1 +
                        sizeof "<AccessList SOAP-ENC:arrayType=\"xsd:string[1]\"><string></string></AccessList>" - 1 +
                        sizeof "</ParameterAttributeStruct>" - 1 + xml_text_size(name.c_str()) +
                        std::to_string(p->noti).size() + xml_text_size(p->access_list);
    // size is the serialised length of the struct: its fixed markup, the escaped name and access
    // list, and the digits of the notification. For example, a notification of 2 adds one
    // character.
    if (const int code = spend_reply(&out->budget, size, "GetParameterAttributes"); code != 0)
        return code;
    XmlOut *o = &reply_text;
    xml_start(o, "ParameterAttributeStruct");
    xml_text_element(o, "Name", name.c_str());
    xml_int_element(o, "Notification", p->noti);
    xml_open(o, "AccessList");
    xml_attr(o, "SOAP-ENC:arrayType", "xsd:string[1]");
    xml_open_end(o);
    xml_text_element(o, "string", p->access_list);
    xml_close(o, "AccessList");
    xml_close(o, "ParameterAttributeStruct");
    ++out->count;
    return 0;
}

int emit_object_attrs(TRFObject *obj, const std::string &path, void *ctx)
{
    // This callback for get_param_obj_path covers only the direct parameters of obj, each named
    // path plus its own name; ctx is the AttrList.
    for (const TRFParam *p = obj->params; p != nullptr; p = p->next)
        if (const int code = add_attr_struct(static_cast<AttrList *>(ctx), path + p->name, p); code != 0)
            return code;
    return 0;
}

// The attributes of one requested path: 0 or the fault code.
int get_attr_path(AttrList *out, const char *path)
{
    const size_t len = std::strlen(path);
    // process_get_para_attr replaces an empty name with "InternetGatewayDevice.", so path always
    // has at least one character here.
    if (path[len - 1] != '.') {
        auto *p = static_cast<TRFParam *>(param_search(path));
        if (p == nullptr)
            return 9005;
        return add_attr_struct(out, path, p);
    }
    auto *obj = static_cast<TRFObject *>(param_search(path));
    if (obj == nullptr)
        return 9005;
    // An object path gives the object's own parameters first, then those of everything below it,
    // in the order get_param_obj_path walks them.
    if (const int code = emit_object_attrs(obj, path, out); code != 0)
        return code;
    // get_partialpath_attri
    return obj->next_layer != nullptr ? get_param_obj_path(obj->next_layer, path, emit_object_attrs, out) : 0;
}

// One SetParameterAttributesStruct, checked.
struct SetAttr {
    std::string path;
    TRFObject *obj = nullptr; // for a path ending in "."
    TRFParam *param = nullptr; // for any other path
    bool noti_change = false;
    int noti = 0;
    bool access_change = false;
    char access_list[TRF_ACCESS_LIST_SIZE] = {};
};

// "true"/"1" -> 1, "false"/"0" -> 0, anything else (or no text) -> -1.
int read_flag(const char *text)
{
    if (text == nullptr)
        return -1;
    if (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0)
        return 1;
    if (std::strcmp(text, "false") == 0 || std::strcmp(text, "0") == 0)
        return 0;
    return -1;
}

int refuse_locked(TRFObject *obj, const std::string &, void *)
{
    // Any parameter whose notification attribute may not change refuses the whole request. This
    // runs on the named object directly and as the callback over all objects below it.
    for (const TRFParam *p = obj->params; p != nullptr; p = p->next)
        if (p->noti_rw == 0)
            return 9009;
    return 0;
}

// First pass over one struct: 0 or its fault code.
int check_attr_struct(mxml_node_t *st, SetAttr *a)
{
    // The five children are taken by position, not by name: Name, NotificationChange,
    // Notification, AccessListChange, AccessList. Fewer than five gives 9003.
    mxml_node_t *f[5] = {};
    f[0] = first_elem(st);
    for (int i = 1; i < 5 && f[i - 1] != nullptr; ++i)
        f[i] = next_elem(f[i - 1]);
    if (f[4] == nullptr)
        return 9003;
    const char *name = elem_text(f[0]);
    a->path = name != nullptr ? name : "InternetGatewayDevice";
    if (a->path.size() > TRF_PATH_MAX)
        return 9003;
    if (a->path.back() == '.') {
        a->obj = static_cast<TRFObject *>(param_search(a->path.c_str()));
        if (a->obj == nullptr) {
            LOG(LOG_FAIL, MOD_SESSION, "Error parameter name.\n");
            return 9005;
        }
        if (refuse_locked(a->obj, a->path, nullptr) != 0 ||
            (a->obj->next_layer != nullptr && get_param_obj_path(a->obj->next_layer, a->path, refuse_locked, nullptr) != 0))
            return 9009;
    } else {
        a->param = static_cast<TRFParam *>(param_search(a->path.c_str()));
        if (a->param == nullptr) {
            LOG(LOG_FAIL, MOD_SESSION, "Error parameter name.\n");
            return 9005;
        }
        if (a->param->noti_rw == 0)
            return 9009;
    }
    const char *change = elem_text(f[1]);
    const int noti_change = read_flag(change);
    if (noti_change < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Error value of NotificationChange: %s\n", change != nullptr ? change : "");
        return 9003;
    }
    a->noti_change = noti_change == 1;
    if (a->noti_change) {
        const char *value = elem_text(f[2]);
        // Notification is read only when NotificationChange is set. Missing text becomes -1 and
        // fails the range check; non-numeric text reads as 0.
        a->noti = value != nullptr ? std::atoi(value) : -1;
        if (a->noti < 0 || a->noti > 2) {
            LOG(LOG_FAIL, MOD_SESSION, "Error value of Notification: %d\n", a->noti);
            return 9003;
        }
    }
    const char *acl_change = elem_text(f[3]);
    const int access_change = read_flag(acl_change);
    if (access_change < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Accelist_change error: %s.\n", acl_change != nullptr ? acl_change : "");
        return 9003;
    }
    a->access_change = access_change == 1;
    if (a->access_change) {
        // Only the first string element of AccessList is taken.
        const char *acl = elem_text(xml_find_element(f[4], "string"));
        if (copy_field(a->access_list, sizeof a->access_list, acl) != 0)
            return 9003; // longer than the field holds
    }
    return 0;
}

// The attributes a parameter had before the request changed them.
struct OldAttr {
    TRFParam *param;
    int noti;
    char access_list[TRF_ACCESS_LIST_SIZE];
};

// The second pass: attri.conf being edited, and what to restore if it
// cannot be written.
struct AttrPass {
    // req points at the struct being applied and is moved to the next one in each round. old
    // collects every parameter that changed, in the order it changed.
    const SetAttr *req;
    AttriEdit edit;
    std::vector<OldAttr> old;
};

// Second pass: the new attributes of one parameter, kept in attri.conf.
int apply_attr(AttrPass *pass, TRFParam *p, const std::string &path)
{
    const SetAttr &a = *pass->req;
    OldAttr before{p, p->noti, {}};
    (void)copy_field(before.access_list, sizeof before.access_list, p->access_list);
    // Setting the notification to 0 drops the record, and any other new value stores it. A changed
    // access list always stores, so for example notification 2 to 0 together with a new access
    // list keeps a record with notification 0.
    AttriDecision decision = ATTRI_NONE;
    if (a.noti_change) {
        if (a.noti != p->noti)
            decision = a.noti == 0 ? ATTRI_DROP : ATTRI_STORE;
        p->noti = a.noti;
    }
    if (a.access_change) {
        if (std::strcmp(a.access_list, p->access_list) != 0) {
            decision = ATTRI_STORE;
            if (trf_set_access_list(p, a.access_list) != 0) {
                // On this failure the notification set just above is put back, and before is not
                // recorded because nothing else changed.
                p->noti = before.noti;
                LOG(LOG_FAIL, MOD_SESSION, "no memory for the access list of %s\n", path.c_str());
                return -1;
            }
        }
    }
    // Only a parameter that really changed is recorded for restoring.
    if (before.noti != p->noti || std::strcmp(before.access_list, p->access_list) != 0)
        pass->old.push_back(before);
    return handle_conf(&pass->edit, decision, path.c_str(), p);
}

int apply_object_attrs(TRFObject *obj, const std::string &path, void *ctx)
{
    auto *pass = static_cast<AttrPass *>(ctx);
    // Any failure while applying one parameter stops the walk with 9002; the parameters already
    // applied are restored by the caller.
    for (TRFParam *p = obj->params; p != nullptr; p = p->next)
        if (apply_attr(pass, p, path + p->name) != 0)
            return 9002;
    return 0;
}

int empty_response(const char *name) { return gen_soap_frame(name) != nullptr ? 0 : -1; }

} // namespace

int process_get_para_attr(mxml_node_t *method)
{
    mxml_node_t *resp = gen_soap_frame("GetParameterAttributesResponse");
    if (resp == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Generate SOAP part unsuccessfully\n");
        return -1;
    }
    mxml_node_t *names = first_elem(method) != nullptr ? xml_find_element(method, "ParameterNames") : nullptr;
    // Without ParameterNames, the reply is the frame with no ParameterList, and the call succeeds.
    if (names == nullptr)
        return 0;
    mxml_node_t *list = mxmlNewElement(resp, "ParameterList");
    if (list == nullptr) {
        drop_reply(resp);
        return -1;
    }
    AttrList out{0, {}};
    start_reply_budget(&out.budget, "ParameterList", "cwmp:ParameterAttributeStruct");
    ReplyList reply;
    // A failure to begin, fill or end the list drops whatever was added and replaces the reply
    // with a fault.
    int code = reply_list_begin(&reply, list, "cwmp:ParameterAttributeStruct", out.budget.limit) != 0 ? 9002 : 0;
    for (mxml_node_t *c = first_elem(names); c != nullptr && code == 0; c = next_elem(c)) {
        const char *text = elem_text(c);
        code = get_attr_path(&out, text != nullptr && text[0] != '\0' ? text : "InternetGatewayDevice.");
    }
    if (code == 0 && reply_list_end(&reply, out.count) != 0)
        code = 9002;
    if (code != 0) {
        reply_list_drop(&reply);
        return fault_reply("GetParameterAttributes", code);
    }
    return 0;
}

int process_set_para_attr(mxml_node_t *method)
{
    static const char kResponse[] = "SetParameterAttributesResponse";
    mxml_node_t *list = xml_find_element(method, "ParameterList");
    if (list == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't find ParameterList node\n");
        return empty_response(kResponse);
    }
    mxml_node_t *first = xml_find_element(list, "SetParameterAttributesStruct");
    // A missing list, or one with no SetParameterAttributesStruct, still succeeds with an empty
    // response.
    if (first == nullptr || first_elem(list) == nullptr)
        return empty_response(kResponse);

    std::vector<SetAttr> req;
    // Every struct is checked before any is applied, so a fault in any struct leaves the tree and
    // attri.conf untouched. Each sibling after the first found struct is checked as a struct
    // whatever its name.
    for (mxml_node_t *st = first; st != nullptr; st = next_elem(st)) {
        req.emplace_back();
        if (const int code = check_attr_struct(st, &req.back()); code != 0)
            return fault_reply("SetParameterAttributes", code);
    }
    // attri.conf is written once, after every struct was applied; if it
    // cannot be, the tree gets its old attributes back and nothing changed.
    AttrPass pass{nullptr, {}, {}};
    int rc = 0;
    for (const SetAttr &a : req) {
        pass.req = &a;
        if (a.param != nullptr) {
            rc = apply_attr(&pass, a.param, a.path);
        } else {
            rc = apply_object_attrs(a.obj, a.path, &pass);
            if (rc == 0 && a.obj->next_layer != nullptr)
                rc = get_param_obj_path(a.obj->next_layer, a.path, apply_object_attrs, &pass);
        }
        if (rc != 0)
            break;
    }
    if (rc == 0)
        rc = finish_attri_edit(&pass.edit);
    if (rc != 0) {
        // Once the file is written, the tree stays as the file says.
        for (auto it = rc == -2 ? pass.old.rend() : pass.old.rbegin(); it != pass.old.rend(); ++it) {
            it->param->noti = it->noti;
            if (trf_set_access_list(it->param, it->access_list) != 0)
                LOG(LOG_FAIL, MOD_SESSION, "no memory to restore the access list of %s\n", it->param->name);
        }
        LOG(LOG_FAIL, MOD_SESSION, rc == -2 ? "attri.conf not copied into the database, SetParameterAttributes fails\n"
                                            : "attri.conf not written, SetParameterAttributes fails\n");
        return fault_reply("SetParameterAttributes", 9002);
    }
    return empty_response(kResponse);
}
