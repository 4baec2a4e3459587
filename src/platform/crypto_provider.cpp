#include "platform/crypto_provider.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>

namespace kestrino::platform {

namespace {

constexpr const char* kFailed = "Failed to install crypto provider";

// The library's own state is process-wide, so the record of having set it up is too.
std::atomic_flag installed;

}  // namespace

util::Result<void> install_crypto_provider() {
    if (installed.test_and_set()) return util::Error{kFailed};
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        std::array<char, 256> reason{};
        ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
        return util::Error{reason.data()}.context(kFailed);
    }
    return {};
}

}  // namespace kestrino::platform
