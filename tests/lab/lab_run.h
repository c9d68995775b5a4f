// Runs the cdcbus-lab binary as a user does, for the lab's end-to-end tests: its exit status,
// standard output and standard error apart, from a chosen folder and with chosen environment.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "scratch_dir.h"

namespace lab_test {

struct LabRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line: its standard output and exit status (-1 when it could not run
// or did not exit); `err` stays empty (the command line says where standard error goes).
inline LabRun run_command(const std::string& cmd) {
    LabRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.out.append(buf.data(), n);
    const int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// Runs the program with these arguments, standard error kept apart in `err`; `prefix` goes
// before the program (e.g. "cd /tmp && CDCBUS_LAB_CALLER_DIR=/x").
inline LabRun run_lab(const std::string& args, const std::string& prefix = {}) {
    const std::string err_path = testing_support::scratch_path("stderr.txt");
    LabRun r = run_command((prefix.empty() ? "" : prefix + " ") + CDCBUS_LAB_BINARY + " " + args +
                           " 2>" + err_path + " </dev/null");
    std::ifstream e(err_path);
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    return r;
}

inline std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = testing_support::scratch_path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace lab_test
