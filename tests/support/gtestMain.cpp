// The test programs' main. A run in which tests were skipped and none failed
// ends with HX_TEST_SKIPPED_STATUS, which CTest counts as skipped: matching
// GoogleTest's skip line instead would count a suite with a skipped test and
// a failed one as skipped. A leak found at exit still sets its own status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return HX_TEST_SKIPPED_STATUS;
    return status;
}
