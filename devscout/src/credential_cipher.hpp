#pragma once

#include <string>

namespace ds {

// Credentials never travel as they are: user name and password are enciphered with AES in CBC
// mode under the credential key, with a zero initialisation vector and PKCS#7 padding, and
// written as Base64 with a line break after every 72 characters and at the end. Devices expect
// exactly this form. Neither function logs anything.

// Throws CryptoPP::InvalidKeyLength unless the key has 16, 24 or 32 bytes.
std::string encrypt_credential(const std::string& plaintext, const std::string& key);

// Characters outside the Base64 alphabet (line breaks of any kind, blanks) are skipped. Throws
// CryptoPP::InvalidCiphertext when the decoded bytes are not whole blocks or the padding is
// invalid, and CryptoPP::InvalidKeyLength as above.
std::string decrypt_credential(const std::string& ciphertext, const std::string& key);

}  // namespace ds
