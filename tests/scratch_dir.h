// A scratch directory per test: made on first use under the system temporary folder, named after
// the process and the test (ctest runs tests in parallel processes), and removed with everything
// in it when the test ends, whether it passed or not.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support {

inline std::filesystem::path scratch_dir_path() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    for (char& c : test)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return std::filesystem::path(::testing::TempDir()) /
           ("cdcbus-" + std::to_string(getpid()) + "-" + test);
}

class ScratchDirCleaner : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::error_code ec;
        std::filesystem::remove_all(scratch_dir_path(), ec);
    }
};

inline bool register_scratch_dir_cleaner() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchDirCleaner);
    return true;
}
inline const bool scratch_dir_cleaner_registered = register_scratch_dir_cleaner();

// The current test's scratch directory (created if needed) joined with `name`.
inline std::string scratch_path(const std::string& name) {
    const std::filesystem::path dir = scratch_dir_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return (dir / name).string();
}

} // namespace testing_support
