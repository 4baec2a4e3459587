/*
 * Runs text through a Crypto++ filter chain, one way to encipher and the other to decipher. Each
 * call makes its own key copy and cipher object, so the functions share nothing that changes
 * between calls.
 */
#include "credential_cipher.hpp"

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>

#include <array>

namespace ds {
namespace {

// Fixed by the devices: the same plaintext always gives the same text.
constexpr std::array<CryptoPP::byte, CryptoPP::AES::BLOCKSIZE> kZeroIv{};

// A copy of the key that is wiped when it is freed.
CryptoPP::SecByteBlock key_block(const std::string& key) {
    return CryptoPP::SecByteBlock{reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size()};
}

}  // namespace

std::string encrypt_credential(const std::string& plaintext, const std::string& key) {
    const auto secret = key_block(key);
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher;
    cipher.SetKeyWithIV(secret, secret.size(), kZeroIv.data(), kZeroIv.size());

    std::string text;
    // With `true` the source pumps everything through inside its constructor, so `text` is
    // complete on the next line. Each filter owns the one passed to it, which frees the bare `new`
    // objects. Padding is added even to an empty text: 0 bytes become one 16-byte block, 24 Base64
    // characters and a line break.
    CryptoPP::StringSource source{
        plaintext, true,
        new CryptoPP::StreamTransformationFilter{
            cipher, new CryptoPP::Base64Encoder{new CryptoPP::StringSink{text}, true, 72},
            CryptoPP::StreamTransformationFilter::PKCS_PADDING}};
    return text;
}

std::string decrypt_credential(const std::string& ciphertext, const std::string& key) {
    const auto secret = key_block(key);
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher;
    cipher.SetKeyWithIV(secret, secret.size(), kZeroIv.data(), kZeroIv.size());

    std::string plaintext;
    // Padding is checked at the end of the input, still inside this constructor, so a failure
    // throws before `plaintext` can be returned.
    CryptoPP::StringSource source{
        ciphertext, true,
        new CryptoPP::Base64Decoder{new CryptoPP::StreamTransformationFilter{
            cipher, new CryptoPP::StringSink{plaintext},
            CryptoPP::StreamTransformationFilter::PKCS_PADDING}}};
    return plaintext;
}

}  // namespace ds
