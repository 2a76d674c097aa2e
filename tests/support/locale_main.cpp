// The test main of the suites that also run under the user's locale: it takes
// the locale from the environment as GTK does at start, so LANG and LC_ALL of
// the test's registration reach every printf-like call of the code under test.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (!std::setlocale(LC_ALL, "")) {
        // A locale that is not installed would leave "C" in force and pass
        // every test for the wrong reason.
        const char* wanted = std::getenv("LC_ALL");
        std::fprintf(stderr, "cannot set the locale %s (is it generated? see scripts/setup)\n",
                     wanted ? wanted : "of the environment");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
