// The tests' main: GoogleTest's, with each failed test's failures kept in a file named after the
// test under QM_FAILURE_DIR, after what earlier runs kept there. A failure stays on record when
// the run's output is gone, or a later run of the test passes.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iomanip>
#include <sstream>
#include <string>

namespace {

class FailureRecord : public testing::EmptyTestEventListener
{
    void OnTestStart(const testing::TestInfo&) override { failures.clear(); }

    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (!result.failed())
            return;
        std::ostringstream failure;
        failure << (result.file_name() != nullptr ? result.file_name() : "") << ':'
                << result.line_number() << ": " << result.message() << '\n';
        failures += failure.str();
    }

    void OnTestEnd(const testing::TestInfo& test) override
    {
        if (failures.empty())
            return;
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        // A parameterized test's name has slashes.
        std::replace(name.begin(), name.end(), '/', '.');
        std::filesystem::create_directories(QM_FAILURE_DIR);
        std::ofstream record(std::filesystem::path(QM_FAILURE_DIR) / (name + ".log"),
                             std::ios::app);
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        record << "--- " << std::put_time(&utc, "%FT%TZ") << ' ' << name << " failed\n" << failures;
    }

    std::string failures;
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FailureRecord);
    return RUN_ALL_TESTS();
}
