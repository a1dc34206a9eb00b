// The crypto seam on OpenSSL's libcrypto, through its EVP interfaces.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "api/crypto.h"
#include "common/descriptor.h"

namespace api::crypto {

namespace {

using Cipher = std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const char* cbc_cipher_for(std::size_t key_size) {
  switch (key_size) {
    case 16: return "AES-128-CBC";
    case 24: return "AES-192-CBC";
    case 32: return "AES-256-CBC";
    default: return nullptr;
  }
}

bool cipher_here(bool encipher, const char* name, std::span<const unsigned char> key,
                 const std::array<unsigned char, kAesBlock>& iv, std::span<const unsigned char> input,
                 std::span<unsigned char> output) {
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Cipher cipher(EVP_CIPHER_fetch(nullptr, name, nullptr), EVP_CIPHER_free);
  int written = 0, final_written = 0;
  return cipher && context &&
         EVP_CipherInit_ex2(context.get(), cipher.get(), key.data(), iv.data(), encipher ? 1 : 0, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
         EVP_CipherUpdate(context.get(), output.data(), &written, input.data(), static_cast<int>(input.size())) ==
             1 &&
         EVP_CipherFinal_ex(context.get(), output.data() + written, &final_written) == 1 &&
         static_cast<std::size_t>(written + final_written) == input.size();
}

#ifndef MRVN_CIPHER_IN_PROCESS
// The cipher in a short-lived child, its output coming back through a
// pipe; here when no child can be made.
bool cipher_in_child(bool encipher, const char* name, std::span<const unsigned char> key,
                     const std::array<unsigned char, kAesBlock>& iv, std::span<const unsigned char> input,
                     std::span<unsigned char> output) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return cipher_here(encipher, name, key, iv, input, output);
  const common::Fd reading(ends[0]);
  common::Fd writing(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) return cipher_here(encipher, name, key, iv, input, output);
  if (child == 0) {
    // Nothing of the daemon's but the pipe: the store lock or a socket held
    // here would outlive a daemon killed meanwhile.
    const auto kept = static_cast<unsigned>(writing.get());
    if (kept > 0) ::close_range(0, kept - 1, 0);
    ::close_range(kept + 1, ~0U, 0);
    bool done = cipher_here(encipher, name, key, iv, input, output);
    for (std::size_t sent = 0; done && sent < output.size();) {
      const ssize_t n = ::write(writing.get(), output.data() + sent, output.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      done = n > 0;
      if (done) sent += static_cast<std::size_t>(n);
    }
    writing.reset();
    ::_exit(done ? 0 : 1);
  }
  writing.reset();
  std::size_t got = 0;
  while (got < output.size()) {
    const ssize_t n = ::read(reading.get(), output.data() + got, output.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The child writes only a finished cipher text: all of it is the result,
  // whatever status the child ends with.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return got == output.size();
}
#endif

}  // namespace

// The error texts would stay on the heap for the daemon's whole life (about
// 50 KiB), and it never shows them. The tables every address update needs
// (the provider, HMAC-SHA1) are built at once, low in the heap, before
// anything the daemon allocates and frees.
void init() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  std::array<unsigned char, kSha1Size> digest{};
  hmac_sha1("", "", digest);
}

// The cipher serves account creation only, a few times in a router's life,
// yet fetching it builds about 130 KiB of tables, and once freed the
// allocator's per-thread cache keeps chunks of them scattered over the heap:
// some 56 KiB would stay dirty for the daemon's whole life. So it runs in a
// short-lived child whose memory goes with it; the fuzzing build keeps it in
// process, where a child per execution would be most of the fuzzer's time.
bool aes_cbc(bool encipher, std::span<const unsigned char> key, const std::array<unsigned char, kAesBlock>& iv,
             std::span<const unsigned char> input, std::span<unsigned char> output) {
  const char* name = cbc_cipher_for(key.size());
  if (name == nullptr || input.size() % kAesBlock != 0 || output.size() != input.size()) return false;
#ifdef MRVN_CIPHER_IN_PROCESS
  return cipher_here(encipher, name, key, iv, input, output);
#else
  return cipher_in_child(encipher, name, key, iv, input, output);
#endif
}

bool hmac_sha1(std::string_view key, std::string_view message, std::array<unsigned char, kSha1Size>& digest) {
  unsigned int length = 0;
  return HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
              &length) != nullptr &&
         length == digest.size();
}

}  // namespace api::crypto
