// The file transfer client against real lighttpd and Apache on loopback:
// downloads with no authentication, Basic and Digest, the size, type and
// status faults; uploads with PUT arriving byte for byte.
#include "task_env.h"

#include "file_servers.h"
#include "soapgen.h"
#include "tc_queue.h"
#include "transfer.h"
#include "transfercomplete.h"
#include "upload.h"

#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace file_servers;

const std::string kImage = "GOOD" + std::string(1200, 'i') + "end";

class Transfer : public TaskEnv {
protected:
    Server server;

    void SetUp() override
    {
        TaskEnv::SetUp();
        (void)copy_field(dev_sysflashsizeget_func, sizeof dev_sysflashsizeget_func, "tk_downsys");
        (void)copy_field(dev_killallapps_func, sizeof dev_killallapps_func, "tk_downkil");
        (void)copy_field(dev_parseimagedata_func, sizeof dev_parseimagedata_func, "tk_downpar");
        (void)copy_field(get_upfig, sizeof get_upfig, "tk_upfig");
        (void)copy_field(get_uplog, sizeof get_uplog, "tk_uplog");
        dev_global<int>("tk_flash_size") = 4096;
        dl_io_timeout = 5;
        dl_transfer_limit = 60;
        ul_io_timeout = 5;
        ul_backup_timeout = 5;
        std::filesystem::create_directories(dir + "/tmp");
        chmod(dir.c_str(), 0755);
        server.prepare(dir + "/srv");
        for (const char *area : {"pub", "basic", "digest"}) {
            write_file(server.www() + "/" + area + "/good.img", kImage);
            write_file(server.www() + "/" + area + "/bad.img", "BAD!" + kImage);
        }
    }

    void TearDown() override
    {
        server.stop();
        free_image();
        TaskEnv::TearDown();
    }

    std::string trace() { return read_file(dir + "/tmp/tracer"); }

    struct DownloadCase {
        const char *name;
        std::string path; // on the server, or a whole URL
        const char *user;
        const char *pass;
        uint32_t file_size;
        const char *file_type;
        int code;
        int type; // imagetype on success
    };

    void run_downloads(const std::vector<DownloadCase> &cases)
    {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            TR_download args{};
            const std::string url = c.path.rfind("/", 0) == 0 ? server.url(c.path) : c.path;
            (void)copy_field(args.url, sizeof args.url, url.c_str());
            (void)copy_field(args.username, sizeof args.username, c.user);
            (void)copy_field(args.password, sizeof args.password, c.pass);
            (void)copy_field(args.file_type, sizeof args.file_type, c.file_type);
            args.file_size = c.file_size;
            EXPECT_EQ(dev_download_file(&args), c.code);
            if (c.code == 0) {
                ASSERT_NE(imageptr, nullptr);
                EXPECT_EQ(std::string(imageptr, static_cast<size_t>(dl_len)), kImage);
                EXPECT_EQ(imagetype, c.type);
            } else {
                EXPECT_EQ(imageptr, nullptr);
            }
            free_image();
        }
    }

    // Cases every server passes, whatever authentication it offers.
    std::vector<DownloadCase> common_cases()
    {
        const uint32_t len = static_cast<uint32_t>(kImage.size());
        return {
            {"plain", "/pub/good.img", "", "", 0, "1 Firmware Upgrade Image", 0, 1},
            {"exact FileSize", "/pub/good.img", "", "", len, "1", 0, 1},
            {"web content", "/pub/good.img", "", "", 0, "2 Web Content", 0, 2},
            {"configuration", "/pub/good.img", "", "", 0, "3", 0, 3},
            {"Basic", "/basic/good.img", kUser, kPass, 0, "1", 0, 1},
            {"Digest after Basic", "/digest/good.img", kUser, kPass, 0, "1", 0, 1},
            {"Basic, wrong password", "/basic/good.img", kUser, "wrong", 0, "1", 9012, 0},
            {"Digest, wrong password", "/digest/good.img", kUser, "wrong", 0, "1", 9012, 0},
            {"401 without credentials", "/digest/good.img", "", "", 0, "1", 9010, 0},
            {"404", "/pub/missing.img", "", "", 0, "1", 9010, 0},
            {"one byte longer than FileSize", "/pub/good.img", "", "", len - 1, "1", 9002, 0},
            {"FileSize beyond the flash", "/pub/good.img", "", "", 4096 + 257, "1", 9001, 0},
            {"unknown file type", "/pub/good.img", "", "", 0, "4", 9003, 0},
            {"unusable file", "/pub/bad.img", "", "", 0, "1", 9018, 0},
            {"https", "https://127.0.0.1/pub/good.img", "", "", 0, "1", 9002, 0},
            {"nothing listening", "http://127.0.0.1:1/good.img", "", "", 0, "1", 9002, 0},
        };
    }

    struct UploadCase {
        const char *name;
        std::string path;
        const char *user;
        const char *pass;
        const char *file_type;
        int code;
    };

    void run_uploads(const std::vector<UploadCase> &cases)
    {
        std::string text = "# Quillon router configuration\n";
        for (int i = 0; i < 200; ++i)
            text += "symbol" + std::to_string(i) + "=value \"quoted\" & <tag>\n";
        (void)copy_field(&dev_global<char>("tk_upload_text"), 10240, text.c_str());
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            std::filesystem::remove(server.www() + c.path);
            EXPECT_EQ(dev_upload(c.file_type, server.url(c.path).c_str(), c.user, c.pass), c.code);
            if (c.code == 0) {
                EXPECT_TRUE(read_file(server.www() + c.path) == text) << "the file differs";
            }
        }
    }

    std::vector<UploadCase> upload_cases()
    {
        return {
            {"plain", "/pub/up/config.txt", "", "", "1 Vendor Configuration File", 0},
            {"log", "/pub/up/log.txt", "", "", "2 Vendor Log File", 0},
            {"Basic", "/basic/up/config.txt", kUser, kPass, "1 Vendor Configuration File", 0},
            {"Digest", "/digest/up/config.txt", kUser, kPass, "1 Vendor Configuration File", 0},
            {"Digest, wrong password", "/digest/up/config.txt", kUser, "wrong", "1 Vendor Configuration File",
             9012},
            {"not a Vendor file type", "/pub/up/config.txt", "", "", "3 Vendor Configuration File", 9003},
        };
    }
};

TEST_F(Transfer, DownloadsFromLighttpd)
{
    ASSERT_TRUE(server.start_lighttpd()) << "lighttpd with mod_webdav (packages lighttpd, lighttpd-mod-webdav)";
    run_downloads(common_cases());
    // Each numbered failure exit leaves its line.
    const std::string t = trace();
    for (const char *line : {"tracer dev_download_file 23 FILE_TRAN_AUTH_FAIL\n",
                             "tracer dev_download_file 27 FILE_TRAN_AUTH_FAIL\n",
                             "tracer dev_download_file 6 DOWNLOAD_FAILURE\n",
                             "tracer dev_download_file 9 INTERNAL_ERROR\n",
                             "tracer dev_download_file 33 INVALID_ARGUMENT\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << t;
}

TEST_F(Transfer, DownloadsFromApache)
{
    ASSERT_TRUE(server.start_apache()) << read_file(server.dir + "/server.err");
    run_downloads(common_cases());
}

TEST_F(Transfer, ImageLargerThanTheFlashIsRefused)
{
    ASSERT_TRUE(server.start_lighttpd());
    dev_global<int>("tk_flash_size") = 64;
    run_downloads({{"FileSize 0", "/pub/good.img", "", "", 0, "1", 9002, 0}});
}

TEST_F(Transfer, UploadsToLighttpd)
{
    ASSERT_TRUE(server.start_lighttpd());
    run_uploads(upload_cases());
}

TEST_F(Transfer, UploadsToApache)
{
    ASSERT_TRUE(server.start_apache()) << read_file(server.dir + "/server.err");
    run_uploads(upload_cases());
}

// The Download and Upload RPCs and their tasks, against lighttpd, with the
// test device library's writers and reboot.
class TransferRpc : public Transfer {
protected:
    void SetUp() override
    {
        Transfer::SetUp();
        (void)copy_field(dev_writestreamtoflash_func, sizeof dev_writestreamtoflash_func, "tk_taskwst");
        (void)copy_field(dev_writestreamtoflash_web_func, sizeof dev_writestreamtoflash_web_func, "tk_taskweb");
        (void)copy_field(dev_flashimage_func, sizeof dev_flashimage_func, "tk_taskfla");
        ASSERT_EQ(sem_init(&SEM_SEND, 0, 1), 0);
        transfer_second_ms = 1;
        have_soap_head = 1;
        (void)copy_field(header_id_val, sizeof header_id_val, "acs-1");
        write_file(server.www() + "/basic/small.img", "GOOD" + std::string(95, 's'));
        xmlroot = nullptr;
        ASSERT_NE(gen_xml_header(), nullptr);
        ASSERT_TRUE(server.start_lighttpd());
        dev_global<int>("tk_write_result") = 0;
    }

    void TearDown() override
    {
        if (xmlroot != nullptr)
            mxmlDelete(xmlroot);
        xmlroot = nullptr;
        sem_destroy(&SEM_SEND);
        transfer_second_ms = 1000;
        Transfer::TearDown();
    }

    // Runs a handler on one request element; the reply built, as text.
    std::string call(int (*handler)(mxml_node_t *), const std::string &xml, int rc = 0)
    {
        // Without a parent the loaded node is the method element itself.
        mxml_node_t *doc = mxmlLoadString(nullptr, xml.c_str(), MXML_OPAQUE_CALLBACK);
        EXPECT_NE(doc, nullptr);
        EXPECT_EQ(handler(doc), rc);
        mxmlDelete(doc);
        char buf[8192] = "";
        (void)mxmlSaveString(xmlroot, buf, sizeof buf, MXML_NO_CALLBACK);
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
        EXPECT_NE(gen_xml_header(), nullptr);
        return buf;
    }

    std::string download(const std::string &path, const std::string &size, const std::string &delay,
                         const std::string &type = "1 Firmware Upgrade Image", const std::string &key = "ck-1")
    {
        return call(process_dl, "<cwmp:Download><CommandKey>" + key + "</CommandKey><FileType>" + type +
                                    "</FileType><URL>" + server.url(path) + "</URL><Username>" + kUser +
                                    "</Username><Password>" + kPass + "</Password><FileSize>" + size +
                                    "</FileSize><X_Other>1</X_Other><TargetFileName></TargetFileName>"
                                    "<DelaySeconds>" + delay + "</DelaySeconds></cwmp:Download>");
    }

    std::string upload(const std::string &path, const std::string &type, const std::string &key = "up-1")
    {
        return call(process_ul, "<cwmp:Upload><CommandKey>" + key + "</CommandKey><FileType>" + type +
                                    "</FileType><URL>" + server.url(path) + "</URL><Username>" + kUser +
                                    "</Username><Password>" + kPass +
                                    "</Password><DelaySeconds>0</DelaySeconds></cwmp:Upload>");
    }

    // The stored transfer results: "key state fault" each.
    static std::vector<std::string> results()
    {
        static TcQueue q;
        EXPECT_EQ(tc_load(&q), 0);
        std::vector<std::string> out;
        for (int i = 0; i < q.count; ++i)
            out.push_back(std::string(q.results[i].transfer.command_key) + " " +
                          std::to_string(q.results[i].state) + " " +
                          std::to_string(q.results[i].transfer.fault_struct.fault_code));
        return out;
    }

    // The stored result of this command key (the first), or fault code -1.
    static TR_transfer result(const char *key)
    {
        static TcQueue q;
        EXPECT_EQ(tc_load(&q), 0);
        for (int i = 0; i < q.count; ++i)
            if (strcmp(q.results[i].transfer.command_key, key) == 0)
                return q.results[i].transfer;
        TR_transfer none{};
        none.fault_struct.fault_code = -1;
        return none;
    }

    // Nothing stored: no results, no download.
    void forget_all()
    {
        std::remove((dir + "/transfer_results").c_str());
        (void)clear_dl_conf(dl_conf_path);
        init_task_list();
        while (cpe_req_list_head.next != &cpe_req_list_head)
            del_req(cpe_req_list_head.next);
        free_image();
        calls()[0] = '\0';
        (void)posts();
    }
};

// DelaySeconds and FileSize choose the road: at once (the file is fetched
// inside the RPC and its result record stored before the answer), deferred
// to the end of the session, or stored for the next resumption.
TEST_F(TransferRpc, DownloadRoads)
{
    const std::string none;
    const struct {
        const char *name;
        std::string path, size, delay, type;
        bool times;                    // StartTime and CompleteTime filled in
        std::vector<std::string> tasks;
        bool args;                     // the queued task carries the arguments
        int flag;                      // download state record afterwards
        std::string result;            // the result record: "key state fault"
        const char *fault_text;        // a fault response instead
    } cases[] = {
        {"FileSize 0, no delay", "/digest/good.img", "0", "0", "1", true, {"trf_download"}, false, -1, "ck-1 1 0",
         nullptr},
        {"FileSize 99, DelaySeconds 69", "/basic/small.img", "99", "69", "1", true, {"trf_download"}, false, -1,
         "ck-1 1 0", nullptr},
        {"FileSize 100", "/pub/good.img", "100", "0", "1", false, {"trf_download"}, true, 0, none, nullptr},
        {"DelaySeconds 70", "/pub/good.img", "0", "70", "1", false, {"trf_download"}, true, 0, none, nullptr},
        {"DelaySeconds 200", "/pub/good.img", "0", "200", "1", false, {"trf_download"}, true, 0, none, nullptr},
        {"DelaySeconds 201", "/pub/good.img", "0", "201", "1", false, {}, false, 0, none, nullptr},
        {"DelaySeconds -1", "/pub/good.img", "0", "-1", "1", false, {}, false, 0, none, nullptr},
        {"FileSize -1", "/pub/good.img", "-1", "0", "1", false, {"trf_download"}, true, 0, none, nullptr},
        {"at once, 404", "/pub/none.img", "0", "0", "1", true, {"trf_download"}, false, -1, "ck-1 0 9010", nullptr},
        {"at once, unusable", "/pub/bad.img", "0", "0", "1", true, {"trf_download"}, false, -1, "ck-1 0 9018",
         nullptr},
        {"at once, FileType 4", "/pub/good.img", "0", "0", "4", false, {}, false, -1, none, "<FaultCode>9003"},
        {"at once, image beyond the flash", "/pub/good.img", "0", "0", "1", false, {}, false, -1, none, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        forget_all();
        dev_global<int>("tk_flash_size") = strcmp(c.name, "at once, image beyond the flash") == 0 ? 100 : 4096;
        const std::string reply = download(c.path, c.size, c.delay, c.type);
        if (c.fault_text != nullptr || (c.flag == -1 && c.result.empty())) {
            EXPECT_EQ(reply.find("DownloadResponse"), std::string::npos) << trace();
            EXPECT_NE(reply.find(c.fault_text != nullptr ? c.fault_text : "<FaultCode>9002"), std::string::npos)
                << reply;
        } else {
            EXPECT_NE(reply.find("<cwmp:DownloadResponse><Status>1</Status>"), std::string::npos) << reply << trace();
            EXPECT_EQ(reply.find("<StartTime>0001-01-01T00:00:00Z</StartTime><CompleteTime>0001-01-01T00:00:00Z"
                                  "</CompleteTime>") == std::string::npos,
                      c.times)
                << reply;
        }
        EXPECT_EQ(tasks(), c.tasks);
        if (!c.tasks.empty()) {
            EXPECT_EQ(cpe_task_list_head.next->func_param_struct != nullptr, c.args);
        }
        EXPECT_EQ(results(), c.result.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.result});
        if (!c.result.empty()) {
            const TR_transfer t = result("ck-1");
            EXPECT_LE(t.start_time, t.complete_time);
            EXPECT_NE(t.start_time, 0u);
        }
        if (c.result == "ck-1 0 9018") {
            EXPECT_STREQ(result("ck-1").fault_struct.fault_string, "File corrupted or otherwise unusable");
        }
        DlConfRecord rec{};
        ASSERT_EQ(read_dl_conf(dl_conf_path, &rec), 0);
        EXPECT_EQ(rec.flag, c.flag);
        if (rec.flag == DL_FLAG_DOWNLOAD) {
            EXPECT_STREQ(rec.download.url, server.url(c.path).c_str());
            EXPECT_STREQ(rec.download.password, kPass);
        }
    }
}

// At once: the image waits in memory; after the session it is written by
// its kind, its result stored, and the device reboots; the next session
// reports it, and the answer removes it.
TEST_F(TransferRpc, AtOnceDownloadIsWrittenAfterTheSessionAndReportedAfterTheRestart)
{
    (void)download("/digest/good.img", "0", "0", "2 Web Content", "web-7");
    EXPECT_EQ(results(), std::vector<std::string>{"web-7 1 0"});
    ASSERT_EQ(exec_task(), 0);
    EXPECT_STREQ(calls(), "taskweb reboot ");
    EXPECT_EQ(std::string(&dev_global<char>("tk_written"), kImage.size()), kImage);
    EXPECT_EQ(imageptr, nullptr);
    EXPECT_EQ(results(), std::vector<std::string>{"web-7 0 0"});
    // The restart: the next session picks the result up.
    download_at_once_flag = 0;
    ASSERT_EQ(tc_recover(), 0);
    ASSERT_EQ(load_transfer_results(), 0);
    CpeRequest *r = search_req_node("TransferComplete");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(static_cast<TR_transfer *>(r->data)->command_key, "web-7");
    EXPECT_EQ(events(), std::vector<std::string>{"7 TRANSFER COMPLETE"});
    // Loading again adds nothing.
    ASSERT_EQ(load_transfer_results(), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 1);
    r->sent = 1;
    header_id_val[0] = '\0';
    (void)copy_field(header_id_val, sizeof header_id_val, TRANSFER_COMPLETE_ID);
    ASSERT_EQ(process_tran_comp_resp(nullptr), 0);
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(events().empty());
}

// A writer that fails is reported as its fault (a CWMP code it returns) or
// as 9002, on both roads; the device reboots all the same.
TEST_F(TransferRpc, WriterFailureIsReported)
{
    const struct {
        const char *size;
        int writer;
        int fault;
        const char *text;
    } cases[] = {
        {"0", -1, 9002, "Internal error"},
        {"0", 9010, 9010, "Download failure"},
        {"0", 12345, 9002, "Internal error"},
        {"2000", -1, 9002, "Internal error"},
        {"2000", 9010, 9010, "Download failure"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + std::to_string(c.writer));
        forget_all();
        dev_global<int>("tk_write_result") = c.writer;
        (void)download("/pub/good.img", c.size, "0", "1", "bad-write");
        ASSERT_EQ(exec_task(), 0);
        EXPECT_STREQ(calls(), "taskfla reboot ");
        const TR_transfer t = result("bad-write");
        EXPECT_EQ(t.fault_struct.fault_code, c.fault);
        EXPECT_STREQ(t.fault_struct.fault_string, c.text);
        EXPECT_EQ(results().size(), 1u);
    }
}

// Deferred: transferred after the session; success writes, stores the
// result and reboots; a failure is stored and reported with an Inform. The
// stored arguments are let go either way.
TEST_F(TransferRpc, DeferredDownloadAfterTheSession)
{
    const struct {
        const char *name;
        const char *path;
        const char *calls;
        int fault;
        int posts;
    } cases[] = {
        {"success", "/digest/good.img", "taskfla reboot ", 0, 0},
        {"404", "/pub/none.img", "", 9010, 1},
        {"unusable", "/pub/bad.img", "", 9018, 1},
        {"404 behind Digest", "/digest/none.img", "", 9010, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        forget_all();
        (void)download(c.path, "2000", "0");
        ASSERT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_DOWNLOAD);
        EXPECT_TRUE(results().empty());
        EXPECT_EQ(exec_task(), 0);
        EXPECT_STREQ(calls(), c.calls);
        EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_NONE);
        EXPECT_EQ(results(), std::vector<std::string>{"ck-1 0 " + std::to_string(c.fault)});
        EXPECT_EQ(posts(), c.posts);
        EXPECT_EQ(imageptr, nullptr);
    }
}

// DelaySeconds above 200 only stores the download; it runs when stored
// downloads are resumed, and its result is stored for the next session.
TEST_F(TransferRpc, LongDelayRunsWhenStoredDownloadsAreResumed)
{
    (void)download("/basic/good.img", "0", "300", "3 Vendor Configuration File", "late");
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(exec_task(), 1);
    EXPECT_STREQ(calls(), "");
    ASSERT_EQ(init_download_phase2(), 0);
    EXPECT_STREQ(calls(), "taskwst reboot ");
    ASSERT_EQ(init_download_phase2(), 0);
    EXPECT_STREQ(calls(), "taskwst reboot ");
    EXPECT_EQ(results(), std::vector<std::string>{"late 0 0"});
}

// A restored "trf_download" task resumes the stored download at start-up.
TEST_F(TransferRpc, RestoredDownloadTaskResumesTheStoredDownload)
{
    (void)download("/pub/good.img", "2000", "0", "1", "boot-dl");
    init_task_list();
    put_task_file(task_file({"trf_download"}));
    EXPECT_EQ(init_unfinished_task(), 0);
    EXPECT_STREQ(calls(), "taskfla reboot ");
    EXPECT_EQ(results(), std::vector<std::string>{"boot-dl 0 0"});
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_NONE);
}

// Uploads run after the session, before a download queued with them; each
// result is stored before the device reboots; an unknown type is refused
// only then.
TEST_F(TransferRpc, UploadsAfterTheSession)
{
    (void)copy_field(&dev_global<char>("tk_upload_text"), 10240, "a=1\nb=2\n");
    std::string reply = download("/pub/good.img", "0", "0");
    reply = upload("/digest/up/cfg.txt", "1 Vendor Configuration File");
    EXPECT_NE(reply.find("<cwmp:UploadResponse><Status>1</Status><StartTime>0001-01-01T00:00:00Z</StartTime>"
                           "<CompleteTime>0001-01-01T00:00:00Z</CompleteTime>"),
              std::string::npos)
        << reply;
    EXPECT_EQ(results(), (std::vector<std::string>{"ck-1 1 0", "up-1 2 0"}));
    EXPECT_EQ(tasks(), (std::vector<std::string>{"trf_upload", "trf_download"}));
    EXPECT_EQ(exec_task(), 0);
    EXPECT_EQ(read_file(server.www() + "/digest/up/cfg.txt"), "a=1\nb=2\n");
    EXPECT_EQ(results(), (std::vector<std::string>{"ck-1 0 0", "up-1 0 0"}));
    EXPECT_STREQ(calls(), "taskfla reboot ");

    forget_all();
    reply = upload("/pub/up/cfg.txt", "3 Vendor Configuration File", "up-3");
    EXPECT_NE(reply.find("<Status>1</Status>"), std::string::npos);
    EXPECT_EQ(exec_task(), 0);
    EXPECT_EQ(result("up-3").fault_struct.fault_code, 9003);
    EXPECT_STREQ(result("up-3").fault_struct.fault_string, "Invalid arguments");
}

// Every transfer of a session keeps a result of its own: a second at-once
// download replaces the first image (freed, reported as 9010); a second
// deferred download or upload while one waits is refused with 9004; all
// results go out, one TransferComplete each, and each answer removes its own.
TEST_F(TransferRpc, EveryTransferOfASessionIsReported)
{
    (void)download("/pub/good.img", "0", "0", "1", "first");
    (void)download("/basic/small.img", "0", "0", "1", "second");
    EXPECT_EQ(results(), (std::vector<std::string>{"first 0 9010", "second 1 0"}));
    EXPECT_NE(upload("/pub/up/a.txt", "1 Vendor Configuration File", "up-a").find("UploadResponse"),
              std::string::npos);
    EXPECT_NE(upload("/pub/up/b.txt", "1 Vendor Configuration File", "up-b").find("<FaultCode>9004"),
              std::string::npos);
    EXPECT_NE(download("/pub/good.img", "2000", "0", "1", "deferred").find("<FaultCode>9004"), std::string::npos);
    ASSERT_EQ(exec_task(), 0);
    EXPECT_EQ(std::string(&dev_global<char>("tk_written"), 4), "GOOD");
    EXPECT_EQ(dev_global<int>("tk_written_len"), 99);
    EXPECT_EQ(results(), (std::vector<std::string>{"first 0 9010", "second 0 0", "up-a 0 0"}));

    ASSERT_EQ(load_transfer_results(), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 3);
    (void)copy_field(header_id_val, sizeof header_id_val, TRANSFER_COMPLETE_ID);
    for (const char *key : {"first", "second", "up-a"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(events(), std::vector<std::string>{"7 TRANSFER COMPLETE"});
        CpeRequest *r = first_unsent_req();
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(static_cast<TR_transfer *>(r->data)->command_key, key);
        r->sent = 1;
        (void)copy_field(header_id_val, sizeof header_id_val, TRANSFER_COMPLETE_ID);
        ASSERT_EQ(process_tran_comp_resp(nullptr), 0);
        EXPECT_EQ(result(key).fault_struct.fault_code, -1);
    }
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(events().empty());
}

// At start-up: records cut off in progress are failures (9010 download,
// 9011 upload); a result an earlier version stored in the download state
// record joins the queue; a download whose stored arguments are still there
// runs anew instead of being reported.
TEST_F(TransferRpc, ResultsAreSettledAtStartUp)
{
    TR_transfer t{};
    uint32_t id = 0;
    (void)copy_field(t.command_key, sizeof t.command_key, "dl-cut");
    ASSERT_EQ(tc_add(TC_DOWNLOAD, &t, &id), 0);
    (void)copy_field(t.command_key, sizeof t.command_key, "up-cut");
    ASSERT_EQ(tc_add(TC_UPLOAD, &t, &id), 0);
    (void)copy_field(t.command_key, sizeof t.command_key, "again");
    ASSERT_EQ(tc_add(TC_DOWNLOAD, &t, &id), 0);
    TR_download d{};
    (void)copy_field(d.command_key, sizeof d.command_key, "again");
    ASSERT_EQ(write_dl_conf(dl_conf_path, DL_FLAG_DOWNLOAD, &d), 0);
    ASSERT_EQ(tc_recover(), 0);
    EXPECT_EQ(results(), (std::vector<std::string>{"dl-cut 0 9010", "up-cut 0 9011"}));
    EXPECT_STREQ(result("up-cut").fault_struct.fault_string, "Upload failure");
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_DOWNLOAD);

    TR_transfer old{};
    (void)copy_field(old.command_key, sizeof old.command_key, "old-record");
    old.start_time = 1700000000;
    old.complete_time = 1700000042;
    ASSERT_EQ(write_dl_conf(dl_conf_path, DL_FLAG_TRANSFER, &old), 0);
    ASSERT_EQ(tc_recover(), 0);
    EXPECT_EQ(results(), (std::vector<std::string>{"dl-cut 0 9010", "up-cut 0 9011", "old-record 0 0"}));
    EXPECT_EQ(result("old-record").complete_time, 1700000042u);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_NONE);
}

// The queue file: every field round trips in its place; a damaged file is
// set aside, not read again, and the queue starts empty.
TEST_F(TransferRpc, QueueFile)
{
    TcQueue q{};
    q.next_id = 7;
    q.count = 2;
    q.results[0].id = 3;
    q.results[0].state = TC_UPLOAD;
    (void)copy_field(q.results[0].transfer.command_key, sizeof q.results[0].transfer.command_key,
                     std::string(32, 'k').c_str());
    q.results[1].id = 6;
    q.results[1].transfer.fault_struct.fault_code = 9010;
    q.results[1].transfer.start_time = 0x01020304;
    (void)copy_field(q.results[1].transfer.fault_struct.fault_string,
                     sizeof q.results[1].transfer.fault_struct.fault_string, std::string(255, 'f').c_str());
    static unsigned char buf[TC_FILE_MAX];
    const size_t len = tc_format(&q, buf);
    ASSERT_EQ(len, static_cast<size_t>(TC_HEADER_SIZE + 2 * TC_RECORD_SIZE));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 16),
              std::string("QTCR\1\0\0\0\0\0\0\7\0\0\0\2", 16));
    const unsigned char *second = buf + TC_HEADER_SIZE + TC_RECORD_SIZE;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(second), 16),
              std::string("\0\0\0\6\0\0\0\0\0\0\x23\x32\1\2\3\4", 16));
    TcQueue back{};
    ASSERT_EQ(tc_parse(buf, len, &back), 0);
    EXPECT_EQ(back.next_id, 7u);
    EXPECT_EQ(back.results[0].state, TC_UPLOAD);
    EXPECT_EQ(back.results[0].transfer.command_key, std::string(32, 'k'));
    EXPECT_EQ(back.results[1].transfer.fault_struct.fault_string, std::string(255, 'f'));
    EXPECT_EQ(back.results[1].transfer.start_time, 0x01020304u);
    // Damaged: short, an id beyond the next one, a state unknown.
    EXPECT_EQ(tc_parse(buf, len - 1, &back), -1);
    buf[TC_HEADER_SIZE + 3] = 9;
    EXPECT_EQ(tc_parse(buf, len, &back), -1);
    buf[TC_HEADER_SIZE + 3] = 3;
    buf[TC_HEADER_SIZE + 4] = 5;
    EXPECT_EQ(tc_parse(buf, len, &back), -1);
    write_file(dir + "/transfer_results", std::string(reinterpret_cast<char *>(buf), len));
    TcQueue loaded{};
    ASSERT_EQ(tc_load(&loaded), 0);
    EXPECT_EQ(loaded.count, 0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/transfer_results.bad"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/transfer_results"));
}

TEST(Base64en, EncodesTheWholeText)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:pa:ss", "dXNlcjpwYTpzcw=="}};
    for (const auto &c : cases) {
        char *out = base64en(c.in);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out);
        free(out);
    }
}

TEST(HttpResponse, StatusAndHeaderEnd)
{
    const struct {
        std::string text;
        int status;
        long end;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\nbody", 200, 19},
        {"HTTP/1.0 401 Unauthorized\r\nX: y\r\n\r\n", 401, 35},
        {"HTTP/1.1 200 OK\n\r\n\rdata", 200, 19},
        {"HTTP/1.1 404 Not Found\r\nX: 200 OK\r\n", 404, -1},
        {"garbage 200 OK\r\n\r\n", -1, 18},
        {"HTTP/1.1 20", -1, -1},
        {"HTTP/1.1 2000 OK\r\n\r\n", -1, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http_status_code(c.text.data(), c.text.size()), c.status);
        EXPECT_EQ(http_header_end(c.text.data(), c.text.size()), c.end);
    }
}

// A response's body as it arrives in pieces of every size, each piece one
// send a little after the last: delimited by its Content-Length (the server
// then leaves the connection open), by chunks, or by the close.
TEST(DownloadBody, FramingsAcrossShortReads)
{
    dl_io_timeout = 1;
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string big(4096, 'x');
    const struct {
        const char *name;
        std::vector<std::string> pieces;
        bool close; // the server closes after the last piece
        uint32_t file_size;
        int code;
        std::string body;
    } cases[] = {
        {"length, header and body split anywhere", {ok + "Content-Le", "ngth: 11\r\n\r\nhel", "lo ", "world"}, false,
         100, 0, "hello world"},
        {"length, body with the header", {ok + "content-length:5\r\n\r\nhello"}, false, 5, 0, "hello"},
        {"length, closed short", {ok + "Content-Length: 20\r\n\r\nhello"}, true, 100, 9010, ""},
        {"length over FileSize", {ok + "Content-Length: 101\r\n\r\nhello"}, true, 100, 9002, ""},
        {"length not a number", {ok + "Content-Length: 1x\r\n\r\nh"}, true, 100, 9010, ""},
        {"chunked, framing split across receives",
         {chunked + "5\r\nhel", "lo\r\n", "6;name=v", "alue\r\n wor", "ld\r\n0\r\n\r\n"}, false, 100, 0,
         "hello world"},
        {"chunked, a large chunk and upper-case hex",
         {chunked + "1000\r\n", big.substr(0, 1000), big.substr(1000), "\r\nA\r\n0123456789\r\n0\r\n\r\n"}, false,
         5000, 0, big + "0123456789"},
        {"chunked, wins over a length", {ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
         false, 100, 0, "hello"},
        {"chunked, all chunks exactly FileSize", {chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"}, false, 5, 0, "abcde"},
        {"chunked, a chunk beyond FileSize", {chunked + "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"}, true, 5, 9002, ""},
        {"chunked, size not hex", {chunked + "zz\r\nhello\r\n0\r\n\r\n"}, true, 100, 9010, ""},
        {"chunked, data longer than its size", {chunked + "5\r\nhelloX\r\n0\r\n\r\n"}, true, 100, 9010, ""},
        {"chunked, closed inside a chunk", {chunked + "5\r\nhel"}, true, 100, 9010, ""},
        {"to the close, in pieces", {ok + "\r\nab", "cd", "ef"}, true, 6, 0, "abcdef"},
        {"to the close, one byte over FileSize", {ok + "\r\nab", "cd", "efg"}, true, 6, 9002, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::thread server([&c, fd = sv[1]] {
            for (const auto &piece : c.pieces) {
                (void)!send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (c.close)
                shutdown(fd, SHUT_WR);
        });
        std::string header;
        EXPECT_EQ(receive_response(sv[0], 0, c.file_size, &header), c.code);
        server.join();
        if (c.code == 0) {
            ASSERT_NE(imageptr, nullptr);
            EXPECT_EQ(std::string(imageptr, static_cast<size_t>(dl_len)), c.body);
        } else {
            EXPECT_EQ(imageptr, nullptr);
        }
        free_image();
        close(sv[0]);
        close(sv[1]);
    }
    dl_io_timeout = 15;
}

} // namespace

namespace {

// A file server of the test's own that misbehaves in one way: each
// connection reads the request and then runs the scenario.
class HostileServer {
public:
    enum class Kind {
        EndlessBody,
        EndlessHeader,
        HugeContentLength,
        AlwaysChallenge,
        SilentAfterHeader,
        Trickle,
        CloseAtOnce
    };

    explicit HostileServer(Kind kind) : kind_(kind)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~HostileServer()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }

    std::string url(const char *path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int connections() const { return connections_; }

private:
    Kind kind_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;

    static bool send_all(int c, const std::string &text)
    {
        return send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    void serve()
    {
        for (;;) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            ++connections_;
            char buf[4096];
            (void)!recv(c, buf, sizeof buf, 0);
            const std::string challenge =
                "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
                "Content-Length: 0\r\n\r\n";
            const std::string filler(4096, 'x');
            switch (kind_) {
            case Kind::EndlessBody:
            case Kind::HugeContentLength:
                if (send_all(c, kind_ == Kind::EndlessBody ? "HTTP/1.1 200 OK\r\n\r\nGOOD"
                                                           : "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n"))
                    while (!stop_ && send_all(c, filler)) {
                    }
                break;
            case Kind::EndlessHeader:
                if (send_all(c, "HTTP/1.1 200 OK\r\nX-Long: "))
                    while (!stop_ && send_all(c, filler)) {
                    }
                break;
            case Kind::AlwaysChallenge:
                (void)send_all(c, challenge);
                break;
            case Kind::SilentAfterHeader:
                (void)send_all(c, "HTTP/1.1 200 OK\r\n\r\nGOOD");
                for (int i = 0; i < 40 && !stop_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                break;
            case Kind::Trickle:
                // One byte at a time, each well within the idle time-out.
                if (send_all(c, "HTTP/1.1 200 OK\r\n\r\nGOOD"))
                    for (int i = 0; i < 100 && !stop_ && send_all(c, "t"); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(400));
                break;
            case Kind::CloseAtOnce:
                break;
            }
            close(c);
        }
    }
};

} // namespace

// Servers that never end, never end their header, announce 2 GB, refuse
// every request, fall silent or trickle: each transfer ends with its code
// within the time-outs, and no image is left behind.
TEST_F(Transfer, HostileServers)
{
    dl_io_timeout = 1;
    ul_io_timeout = 1;
    dl_transfer_limit = 3;
    using K = HostileServer::Kind;
    const struct {
        const char *name;
        K kind;
        int download;
        int upload;
    } cases[] = {
        // An upload only reads the status line of the answer.
        {"endless body", K::EndlessBody, 9002, 0},
        {"header without end", K::EndlessHeader, 9010, 0},
        {"Content-Length of 2 GB", K::HugeContentLength, 9002, 0},
        {"401 to every request", K::AlwaysChallenge, 9012, 9012},
        // The upload meets the server still silent on the download's
        // connection.
        {"silent after the header", K::SilentAfterHeader, 9010, 9011},
        {"closes at once", K::CloseAtOnce, 9010, 9011},
        // Without a limit on the whole transfer this would run for 40 s and
        // end with the image taken.
        {"one byte at a time", K::Trickle, 9010, 0},
    };
    (void)copy_field(&dev_global<char>("tk_upload_text"), 10240, "a=1\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(c.kind);
        TR_download args{};
        (void)copy_field(args.url, sizeof args.url, server.url("/fw.img").c_str());
        (void)copy_field(args.username, sizeof args.username, kUser);
        (void)copy_field(args.password, sizeof args.password, kPass);
        (void)copy_field(args.file_type, sizeof args.file_type, "1");
        EXPECT_EQ(dev_download_file(&args), c.download);
        EXPECT_EQ(imageptr, nullptr);
        EXPECT_EQ(dl_len, 0);
        EXPECT_EQ(dev_upload("2 Vendor Log File", server.url("/up/log.txt").c_str(), kUser, kPass), c.upload);
    }
}

// Arguments far beyond their fields, and control characters or quotes in
// credentials: refused before any request, never written past a field.
TEST_F(Transfer, OversizedAndHostileArguments)
{
    HostileServer server(HostileServer::Kind::AlwaysChallenge);
    const std::string huge(10000, 'a');
    const struct {
        const char *name;
        std::string url, user, pass;
        int code;
        bool reaches; // the server saw a request
    } cases[] = {
        // The path no longer fits the Digest uri.
        {"10,000-character URL, cut", server.url("/") + huge, kUser, kPass, 9002, true},
        {"10,000-character user name, cut", server.url("/fw.img"), huge, kPass, 9012, true},
        {"line break in the user name", server.url("/fw.img"), "us\r\nX-Injected: 1", kPass, 9002, false},
        {"control character in the password", server.url("/fw.img"), kUser, std::string("p\x01w"), 9002, false},
        {"quote in the user name, Digest", server.url("/fw.img"), "us\"er", kPass, 9002, true},
    };
    int seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TR_download args{};
        (void)copy_field(args.url, sizeof args.url, c.url.c_str());
        (void)copy_field(args.username, sizeof args.username, c.user.c_str());
        (void)copy_field(args.password, sizeof args.password, c.pass.c_str());
        (void)copy_field(args.file_type, sizeof args.file_type, "1");
        EXPECT_EQ(dev_download_file(&args), c.code);
        if (!c.reaches) {
            EXPECT_EQ(server.connections(), seen);
        }
        seen = server.connections();
    }
    // The password never reaches the log.
    EXPECT_EQ(read_file(dir + "/cpe.log").find(kPass), std::string::npos);
}
