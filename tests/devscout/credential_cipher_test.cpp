#include "credential_cipher.hpp"

#include <devscout/sdk_constants.hpp>

#include <cryptopp/cryptlib.h>
#include <cryptopp/simple.h>
#include <gtest/gtest.h>

#include <string>

namespace ds {
namespace {

const std::string kKey = "Hp3Lx8Rb2!q6N%9K";

TEST(CredentialCipher, DefaultKeyIsTheOneDevicesShipWith) {
    // The test environment does not set DEVSCOUT_CREDENTIAL_KEY.
    EXPECT_EQ(sdk::crypto::CREDENTIAL_KEY, kKey);
}

struct KnownAnswer {
    const char* name;
    std::string plaintext;
    std::string text;
};

// Computed with OpenSSL (aes-128-cbc, zero IV), then wrapped at 72 characters.
const KnownAnswer kKnownAnswers[] = {
    {"empty", "", "3Ur40f3UlzbU49Ey4c0aCw==\n"},
    {"short", "admin", "/lYDG8+AICsVClpCHgUbZA==\n"},
    {"three_blocks", std::string(48, 'p'),
     "/PI9lkIbB6NoZeyXGgjanYlValxPez4oC1b1DkX2No8QmYFd40JazPcJAe4kCNR54tNMgxK9\n"
     "0WKKOU7vWN59kg==\n"},
};

class CipherKnownAnswer : public testing::TestWithParam<KnownAnswer> {};

TEST_P(CipherKnownAnswer, MatchesAnIndependentImplementation) {
    EXPECT_EQ(encrypt_credential(GetParam().plaintext, kKey), GetParam().text);
    EXPECT_EQ(decrypt_credential(GetParam().text, kKey), GetParam().plaintext);
}

INSTANTIATE_TEST_SUITE_P(CredentialCipher, CipherKnownAnswer, testing::ValuesIn(kKnownAnswers),
                         [](const auto& i) { return std::string{i.param.name}; });

struct Shape {
    std::size_t plaintext_bytes;
    std::vector<std::size_t> line_lengths;  // every line ends in "\n"
};

class CipherShape : public testing::TestWithParam<Shape> {};

TEST_P(CipherShape, PadsToWholeBlocksAndBreaksLinesAt72) {
    const auto text = encrypt_credential(std::string(GetParam().plaintext_bytes, 'x'), kKey);
    std::vector<std::size_t> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(end - start);
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "text must end in a line break";
    EXPECT_EQ(lines, GetParam().line_lengths);
}

INSTANTIATE_TEST_SUITE_P(CredentialCipher, CipherShape,
                         testing::Values(Shape{0, {24}}, Shape{15, {24}}, Shape{16, {44}},
                                         Shape{31, {44}}, Shape{48, {72, 16}}, Shape{63, {72, 16}},
                                         Shape{200, {72, 72, 72, 64}}));

struct RoundTrip {
    const char* name;
    std::string plaintext;
    std::string (*transport)(std::string);  // what a device or a transport may do to the text
};

std::string unchanged(std::string text) { return text; }

std::string without_breaks(std::string text) {
    std::erase(text, '\n');
    return text;
}

std::string with_crlf(std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string{"\r\n"} : std::string(1, c);
    return out;
}

const RoundTrip kRoundTrips[] = {
    {"empty", "", unchanged},
    {"ascii", "service", unchanged},
    {"utf8_and_symbols", "pa$$ w\xC3\xB6rd\t\"\\", unchanged},
    {"binary", std::string{"a\0b\xff", 4}, unchanged},
    {"long_without_breaks", std::string(100, 'k'), without_breaks},
    {"long_with_crlf", std::string(100, 'k'), with_crlf},
    {"block_boundary_with_crlf", std::string(64, 'b'), with_crlf},
};

class CipherRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(CipherRoundTrip, DecipheringGivesThePlaintextBack) {
    const auto& c = GetParam();
    EXPECT_EQ(decrypt_credential(c.transport(encrypt_credential(c.plaintext, kKey)), kKey),
              c.plaintext);
}

INSTANTIATE_TEST_SUITE_P(CredentialCipher, CipherRoundTrip, testing::ValuesIn(kRoundTrips),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST(CredentialCipher, SamePlaintextGivesTheSameTextAndOtherKeysDiffer) {
    EXPECT_EQ(encrypt_credential("operator", kKey), encrypt_credential("operator", kKey));
    EXPECT_NE(encrypt_credential("operator", kKey),
              encrypt_credential("operator", "0123456789abcdef"));
    EXPECT_EQ(decrypt_credential(encrypt_credential("op", "0123456789abcdef0123456789abcdef"),
                                 "0123456789abcdef0123456789abcdef"),
              "op");
}

struct BadText {
    const char* name;
    std::string text;
};

const BadText kBadTexts[] = {
    {"empty", ""},
    {"blank", " \n"},
    {"twenty_bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"},  // 27 symbols: 20 bytes
    // One block whose plaintext (made with OpenSSL without padding) ends in invalid padding.
    {"pad_byte_too_large", "bj37+yXZyuFKOpuT+I6uPQ==\n"},  // ... 'x'
    {"pad_byte_zero", "7uvlrSce8wXD1Mw4PhoA7Q==\n"},       // ... 0x00
    {"pad_bytes_differ", "qI/nX/86hk4FsZT2AQAImg==\n"},    // ... 0x03 0x02 0x03
};

class CipherRefuses : public testing::TestWithParam<BadText> {};

TEST_P(CipherRefuses, TextThatIsNotWholeValidlyPaddedBlocks) {
    EXPECT_THROW(decrypt_credential(GetParam().text, kKey), CryptoPP::InvalidCiphertext);
}

INSTANTIATE_TEST_SUITE_P(CredentialCipher, CipherRefuses, testing::ValuesIn(kBadTexts),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST(CredentialCipher, KeyOfAnInvalidLengthIsRefused) {
    EXPECT_THROW(encrypt_credential("admin", "short"), CryptoPP::InvalidKeyLength);
    EXPECT_THROW(decrypt_credential("3Ur40f3UlzbU49Ey4c0aCw==\n", "short"),
                 CryptoPP::InvalidKeyLength);
}

}  // namespace
}  // namespace ds
