// A temporary directory per test, used as ROUTER_ROOT and as the agent's
// configuration and log directory.
#ifndef QUILLON_BASE_TESTS_TEST_DIRS_H
#define QUILLON_BASE_TESTS_TEST_DIRS_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempRoot {
public:
    TempRoot()
    {
        char tmpl[] = "/tmp/quillon-core-XXXXXX";
        const char *made = mkdtemp(tmpl);
        path_ = made != nullptr ? made : "";
        setenv("ROUTER_ROOT", path_.c_str(), 1);
    }
    ~TempRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    // The directory as the agent's options write it: "/dir/".
    std::string dir() const { return path_ + "/"; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

#endif
