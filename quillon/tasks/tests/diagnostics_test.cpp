// The diagnostics state files: the idle defaults, written whatever the files
// held before.
#include "task_env.h"

#include "diagnostics.h"

namespace {

class DiagnosticsFiles : public TaskEnv {};

TEST_F(DiagnosticsFiles, StartUpWritesTheDefaults)
{
    const std::string z = DIAG_ZERO_TIME;
    const struct {
        const char *file;
        int (*init)(void);
        std::string content;
    } rows[] = {
        {"http_dldiag.info", init_dldiag_info,
         "None\n\nhttp://192.168.1.100/download.bin\n0\n0\n" + z + "\n" + z + "\n" + z + "\n0\n0\n" + z + "\n" + z +
             "\n"},
        {"http_uldiag.info", init_uldiag_info,
         "None\n\nhttp://192.168.1.100/upload\n0\n0\n4096\n" + z + "\n" + z + "\n" + z + "\n0\n" + z + "\n" + z + "\n"},
        {"udpechodiag.info", init_udpdiag_info, "0\n\n1500\n\n0\n1\n0\n0\n0\n0\n" + z + "\n" + z + "\n"},
    };
    std::filesystem::create_directories(dir + "/etc/Quillon/diagnostics");
    for (const auto &row : rows) {
        const std::string path = dir + "/etc/Quillon/diagnostics/" + row.file;
        // A finished test's results, longer than the defaults.
        std::ofstream(path) << "Completed\neth0\nhttp://example/\n1\n2\n" << std::string(4000, 'x') << "\n";
        EXPECT_EQ(row.init(), 0) << row.file;
        EXPECT_EQ(read_file(path), row.content) << row.file;
    }
    // Without the directory nothing can be written.
    std::filesystem::remove_all(dir + "/etc/Quillon/diagnostics");
    for (const auto &row : rows)
        EXPECT_EQ(row.init(), -1) << row.file;
}

} // namespace
