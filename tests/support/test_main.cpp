// The main of every test program: gtest's, but a run tells CTest what happened. A run in which
// cases were selected and none of them passed without skipping (each one skipped) exits with
// kSkippedStatus, which CTest maps to "skipped", so that a program whose test bed is missing is
// never reported as passed. A run that selects no case at all (a filter that matches nothing)
// fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

namespace {

// The status CTest reports as skipped (SKIP_RETURN_CODE in cmake/KestrinoTest.cmake).
constexpr int kSkippedStatus = 77;

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status != 0 || GTEST_FLAG_GET(list_tests)) return status;
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (run.test_to_run_count() == 0) {
        std::cerr << "No test case matches the filter \"" << GTEST_FLAG_GET(filter) << "\"\n";
        return 1;
    }
    if (run.successful_test_count() == 0) {
        std::cout << "Every case skipped: the run counts as skipped\n";
        return kSkippedStatus;
    }
    return 0;
}
