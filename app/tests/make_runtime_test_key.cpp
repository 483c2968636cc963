// Makes the Ed25519 key pair test programs trust, in the build tree (never committed):
//   make_runtime_test_key <folder>  ->  <folder>/runtime_test_key.h (id and public key)
//                                       <folder>/runtime_test_key.secret (secret key, hex)
#include <sodium.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  // sodium_init must succeed before any key is made. It returns 0 on the first call and 1 on a
  // repeat, so a negative result alone means failure.
  if (argc != 2 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: make_runtime_test_key <folder>\n");
    return 2;
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_keypair(public_key.data(), secret_key.data());
  // Hex takes two characters per byte, and sodium_bin2hex also writes a closing NUL, hence the
  // extra place: a 32-byte public key needs 65.
  std::string public_hex(public_key.size() * 2 + 1, '\0');
  std::string secret_hex(secret_key.size() * 2 + 1, '\0');
  sodium_bin2hex(public_hex.data(), public_hex.size(), public_key.data(), public_key.size());
  sodium_bin2hex(secret_hex.data(), secret_hex.size(), secret_key.data(), secret_key.size());
  // The closing NUL counts as a character of the string, so it is dropped here or it would be
  // written into the files.
  public_hex.pop_back();
  secret_hex.pop_back();
  const std::string folder = argv[1];
  std::ofstream header(folder + "/runtime_test_key.h");
  header << "#pragma once\n#define KIVO_TEST_RUNTIME_KEY_ID \"kivo-runtime-test-01\"\n"
         << "#define KIVO_TEST_RUNTIME_PUBLIC_KEY \"" << public_hex << "\"\n";
  std::ofstream secret(folder + "/runtime_test_key.secret");
  secret << secret_hex << "\n";
  return header && secret ? 0 : 1;
}
