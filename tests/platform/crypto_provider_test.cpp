#include "platform/crypto_provider.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace kestrino::platform {
namespace {

// The provider is installed once per process, so each run of this test gets a fresh process.
[[noreturn]] void install_twice() {
    const bool first_installed = install_crypto_provider().has_value();
    const auto second = install_crypto_provider();
    const bool second_refused = second.has_error() && second.error() == util::Error{"Failed to install crypto provider"};
    std::fprintf(stderr, "first installed: %d, second refused: %d\n", first_installed, second_refused);
    std::exit(first_installed && second_refused ? 0 : 1);
}

TEST(CryptoProvider, InstallsOnceAndRefusesASecondTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(install_twice(), testing::ExitedWithCode(0), "first installed: 1, second refused: 1");
}

}  // namespace
}  // namespace kestrino::platform
