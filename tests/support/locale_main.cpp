// The test main of the suites that also run under the user's locale: it takes
// the locale from the environment as GTK does at start, so LANG and LC_ALL of
// the test's registration reach every printf-like call of the code under test.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    if (!std::setlocale(LC_ALL, "")) {
        // GTK goes on in "C" when the user's locale is not installed; the
        // pt_BR registrations must not, or they would pass for the wrong reason.
        const char* wanted = std::getenv("LC_ALL");
        if (wanted && std::string_view(wanted).starts_with("pt_BR")) {
            std::fprintf(stderr, "cannot set the locale %s: is it generated? (scripts/setup does)\n", wanted);
            return 1;
        }
        std::setlocale(LC_ALL, "C");
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
