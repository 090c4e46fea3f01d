// Real file servers on loopback for the transfer tests: lighttpd (Basic and
// Digest from an htdigest file, WebDAV PUT below /<area>/up/) and Apache
// (mod_auth_digest, Basic from an {SHA} password file, mod_dav). Each runs
// in the foreground from a directory of its own and is stopped by its
// process id.
#ifndef QUILLON_TASKS_TESTS_FILE_SERVERS_H
#define QUILLON_TASKS_TESTS_FILE_SERVERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"

extern char **environ;

namespace file_servers {

inline const char *kUser = "fsuser";
inline const char *kPass = "fs-secret";
inline const char *kRealm = "DigAuth";

inline int free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

inline bool accepting(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

inline std::string md5_hex(const std::string &text)
{
    Md5Context ctx;
    unsigned char d[MD5_DIGEST_SIZE];
    MD5Init(&ctx);
    MD5Update(&ctx, text.data(), text.size());
    MD5Final(d, &ctx);
    char hex[2 * MD5_DIGEST_SIZE + 1];
    hex_lower(d, sizeof d, hex);
    return hex;
}

inline std::string sha1_base64(const std::string &text)
{
    Sha1Context ctx;
    unsigned char d[SHA1_DIGEST_SIZE];
    sha1_init(&ctx);
    sha1_update(&ctx, text.data(), text.size());
    sha1_final(d, &ctx);
    char out[64];
    return Base64Enc(out, sizeof out, d, sizeof d) >= 0 ? out : "";
}

inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One server process serving dir/www on 127.0.0.1:port.
class Server {
public:
    std::string dir;
    int port = 0;
    std::string www() const { return dir + "/www"; }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Areas "pub", "basic", "digest", each with an "up" directory.
    void prepare(const std::string &base)
    {
        dir = base;
        port = free_port();
        for (const char *area : {"pub", "basic", "digest"})
            std::filesystem::create_directories(www() + "/" + area + "/up");
        chmod(dir.c_str(), 0755);
        write_file(dir + "/htdigest",
                   std::string(kUser) + ":" + kRealm + ":" + md5_hex(std::string(kUser) + ":" + kRealm + ":" + kPass) +
                       "\n");
        write_file(dir + "/htpasswd", std::string(kUser) + ":{SHA}" + sha1_base64(kPass) + "\n");
    }

    bool start_lighttpd()
    {
        const std::string conf = dir + "/lighttpd.conf";
        write_file(conf, "server.document-root = \"" + www() + "\"\nserver.bind = \"127.0.0.1\"\nserver.port = " +
                             std::to_string(port) +
                             "\nserver.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_webdav\")\n"
                             "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" +
                             dir + "/htdigest\"\n"
                             "auth.require = (\"/basic/\" => (\"method\" => \"basic\", \"realm\" => \"DigAuth\", "
                             "\"require\" => \"valid-user\"),\n"
                             "  \"/digest/\" => (\"method\" => \"digest\", \"realm\" => \"DigAuth\", "
                             "\"require\" => \"valid-user\"))\n"
                             "$HTTP[\"url\"] =~ \"^/[a-z]+/up/\" { webdav.activate = \"enable\" "
                             "webdav.is-readonly = \"disable\" }\n");
        return run({"/usr/sbin/lighttpd", "-D", "-f", conf});
    }

    bool start_apache()
    {
        const std::string m = "/usr/lib/apache2/modules/";
        std::string conf = "ServerRoot \"" + dir + "\"\nListen 127.0.0.1:" + std::to_string(port) + "\n";
        for (const char *mod : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic",
                                "auth_digest", "dav", "dav_fs"})
            conf += std::string("LoadModule ") + mod + "_module " + m + "mod_" + mod + ".so\n";
        conf += "User www-data\nGroup www-data\nPidFile " + dir + "/httpd.pid\nErrorLog " + dir +
                "/error.log\nDocumentRoot \"" + www() + "\"\nDAVLockDB " + dir + "/davlock\n"
                "<Directory \"" + www() + "\">\n  Require all granted\n</Directory>\n"
                "<LocationMatch \"^/[a-z]+/up/\">\n  Dav On\n</LocationMatch>\n"
                "<Location /basic/>\n  AuthType Basic\n  AuthName DigAuth\n  AuthBasicProvider file\n"
                "  AuthUserFile " + dir + "/htpasswd\n  Require valid-user\n</Location>\n"
                "<Location /digest/>\n  AuthType Digest\n  AuthName DigAuth\n  AuthDigestDomain /\n"
                "  AuthDigestProvider file\n  AuthUserFile " + dir + "/htdigest\n  Require valid-user\n</Location>\n";
        write_file(dir + "/apache.conf", conf);
        for (const char *area : {"pub", "basic", "digest"})
            chown_www(www() + "/" + area + "/up");
        chown_www(dir);
        return run({"/usr/sbin/apache2", "-f", dir + "/apache.conf", "-DFOREGROUND"});
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    ~Server() { stop(); }

private:
    pid_t pid_ = -1;

    static void chown_www(const std::string &path)
    {
        const pid_t p = fork();
        if (p == 0) {
            execl("/bin/chown", "chown", "www-data:www-data", path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(p, &status, 0);
    }

    bool run(const std::vector<std::string> &args)
    {
        if (access(args[0].c_str(), X_OK) != 0)
            return false;
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (dir + "/server.err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        for (int i = 0; i < 200; ++i) {
            if (accepting(port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
};

} // namespace file_servers

#endif
