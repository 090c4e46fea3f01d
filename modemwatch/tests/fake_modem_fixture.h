// Starts the scripted fake modem (tests/fakemodem/fake_modem.py) as a child
// process under a temporary root, talks to its control socket and reads its
// per-port transcripts.
//
//   TempRoot root;                      // mkdtemp, ROUTER_ROOT set, removed at the end
//   FakeModem modem;
//   ASSERT_TRUE(modem.start(root.path, R"({"ports": {"ttyUSB2": "at"}})"));
//   ... send_AT_command("/dev/ttyUSB2", ...) ...
//   modem.control(R"({"op": "set", "config": {"csq": 5}})");
//   std::string log = modem.transcript("ttyUSB2");
#ifndef QUILLON_MODEMWATCH_TESTS_FAKE_MODEM_FIXTURE_H
#define QUILLON_MODEMWATCH_TESTS_FAKE_MODEM_FIXTURE_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifndef FAKE_MODEM
#error "FAKE_MODEM (path of fake_modem.py) must be defined"
#endif

// A temporary directory used as ROUTER_ROOT while it lives.
struct TempRoot {
    std::string path;
    TempRoot()
    {
        char tmpl[] = "/tmp/mwtest.XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            path = tmpl;
        setenv("ROUTER_ROOT", path.c_str(), 1);
    }
    ~TempRoot()
    {
        unsetenv("ROUTER_ROOT");
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
};

class FakeModem {
  public:
    FakeModem() = default;
    FakeModem(const FakeModem &) = delete;
    FakeModem &operator=(const FakeModem &) = delete;
    ~FakeModem() { stop(); }

    // Writes config (JSON text) below root and starts the modem; true once
    // it printed "ready".
    bool start(const std::string &root, const std::string &config_json)
    {
        root_ = root;
        std::string cfg = root + "/fakemodem.json";
        {
            std::ofstream out(cfg);
            out << config_json;
            if (!out)
                return false;
        }
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/usr/bin/python3", "python3", FAKE_MODEM, "--root", root.c_str(), "--config",
                  cfg.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (pid_ < 0) {
            stop();
            return false;
        }
        std::string line;
        while (line.find('\n') == std::string::npos) {
            struct pollfd p = {stdout_, POLLIN, 0};
            if (poll(&p, 1, 15000) <= 0)
                break;
            char buf[64];
            ssize_t n = read(stdout_, buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, static_cast<size_t>(n));
        }
        if (line.rfind("ready", 0) != 0) {
            stop();
            return false;
        }
        return true;
    }

    void stop()
    {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            int status = 0;
            for (int k = 0; k < 100; ++k) {
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(50000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        pid_ = -1;
        if (stdout_ >= 0)
            close(stdout_);
        stdout_ = -1;
    }

    // Sends one control message (JSON text) and returns the reply text ("" on
    // failure).
    std::string control(const std::string &json)
    {
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return "";
        struct sockaddr_un me = {};
        me.sun_family = AF_UNIX;
        std::string mine = root_ + "/fakemodem/fixture-" + std::to_string(getpid());
        std::snprintf(me.sun_path, sizeof me.sun_path, "%s", mine.c_str());
        unlink(me.sun_path);
        struct sockaddr_un to = {};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s/fakemodem/control", root_.c_str());
        std::string reply;
        if (bind(s, reinterpret_cast<sockaddr *>(&me), sizeof me) == 0 &&
            sendto(s, json.data(), json.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                static_cast<ssize_t>(json.size())) {
            struct pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 5000) > 0) {
                char buf[65536];
                ssize_t n = recv(s, buf, sizeof buf, 0);
                if (n > 0)
                    reply.assign(buf, static_cast<size_t>(n));
            }
        }
        close(s);
        unlink(me.sun_path);
        return reply;
    }

    // Shorthands of control().
    std::string set(const std::string &config_json)
    {
        return control(R"({"op": "set", "config": )" + config_json + "}");
    }
    std::string close_port(const std::string &link)
    {
        return control(R"({"op": "close_port", "port": ")" + link + "\"}");
    }
    std::string reopen_port(const std::string &link)
    {
        return control(R"({"op": "reopen_port", "port": ")" + link + "\"}");
    }

    // The port's transcript: one line per command received ("< ") and per
    // answer sent ("> "), escaped (\r \n \xNN).
    std::string transcript(const std::string &link) const
    {
        std::ifstream in(root_ + "/fakemodem/" + link + ".log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    std::string root_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

#endif
