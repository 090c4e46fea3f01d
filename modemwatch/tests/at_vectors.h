// Tests only: the real captured modem answers of the shared test material
// (vectors/at_answers.tsv), read at run time.
#ifndef QUILLON_MODEMWATCH_TESTS_AT_VECTORS_H
#define QUILLON_MODEMWATCH_TESTS_AT_VECTORS_H

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct AtVector {
    std::string command;
    std::string source;
    std::string answer; // the exact bytes, escapes resolved
    std::string expected;
};

// The file keeps CR, LF and tab as the escapes \r, \n and \t.
inline std::string at_vector_unescape(const std::string &text)
{
    std::string out;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\\' && k + 1 < text.size()) {
            const char c = text[++k];
            out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += text[k];
        }
    }
    return out;
}

inline std::string at_vectors_path()
{
    return std::string(ROUTER_SHARED_DIR) + "/vectors/at_answers.tsv";
}

// Every row but the header; empty when the file is missing.
inline std::vector<AtVector> load_at_vectors()
{
    std::vector<AtVector> rows;
    std::ifstream in(at_vectors_path());
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t'))
            cols.push_back(col);
        if (cols.size() >= 5)
            rows.push_back({cols[0], cols[1], at_vector_unescape(cols[3]), cols[4]});
    }
    return rows;
}

#endif
