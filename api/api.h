// The provider's OEM HTTP API: deployment settings, the encodings and
// signatures, the cipher envelope, the HTTP exchange and the two requests.
//
// Request results: 0 success, -1 unreachable provider or unreadable answer,
// otherwise the provider's error code, passed through unchanged (a failure
// object that gives code 0 reads as -1: 0 is the result of a success; a
// code beyond the int range is held at INT_MIN or INT_MAX).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/descriptor.h"

namespace api {

// ---- Deployment settings (read once at start) ------------------------------

struct Settings {
  std::string api_host;
  std::string api_service = "80";
  std::string login_url;
  std::array<unsigned char, 32> oem_key{};
};

// The process-wide settings the requests use.
extern Settings settings;

// The most characters of login_url that still let the longest outcome text
// that carries it fit its 511 characters.
inline constexpr std::size_t kLoginUrlLimit = 234;

// Parses a "key = value" settings file. On failure returns false and sets
// error to one line naming the file, the line and the key, never a value.
bool load_settings(const std::string& path, Settings& out, std::string& error);

// Every problem of a settings file, one line each, in file order; empty (and
// out filled) when it loads.
std::vector<std::string> settings_errors(const std::string& path, Settings& out);

// One line when users other than the owner and the group may read or change
// the file (it holds the OEM key); empty otherwise.
std::string settings_permission_warning(const std::string& path);

// ---- Client constants --------------------------------------------------------

inline constexpr const char* kOemWord = "MORVANE";
inline constexpr const char* kClientVersion = "1.0.0";
inline constexpr const char* kModelCode = "ZRV70";

// ---- Encodings and credentials -----------------------------------------------

// Percent-encodes every byte but "-", ".", digits and ASCII letters. The
// result is at most 255 characters, cut only between whole encoded bytes.
std::string escape(std::string_view text);
inline constexpr std::size_t kEscapedLimit = 255;

std::string base64Encode(std::string_view bytes);

// Skips every byte outside the alphabet ("=" and white space included) and
// produces at most 1024 bytes.
std::string base64Decode(std::string_view text);
inline constexpr std::size_t kDecodedLimit = 1024;

// Once at start, before any other crypto call: sets the crypto library up
// (OpenSSL's without its error texts, which the daemon never shows and which
// would otherwise stay on the heap for its whole life, about 50 KiB).
void init_crypto();

// 40 lower-case hexadecimal digits of HMAC-SHA1(key, message).
std::string hmac_sha1_hex(std::string_view key, std::string_view message);

// base64 of "user:signature", both sides cut to their 1023-character texts.
std::string basic_credential(std::string_view user, std::string_view signature);

// ---- Cipher envelope ---------------------------------------------------------

// 16 letters and digits, made afresh at the start of every update cycle.
extern std::array<unsigned char, 16> request_iv;

void MorvaneDdns_RandomIV();

// AES-CBC with the OEM key and a copy of request_iv; direction 1 enciphers,
// any other value deciphers. At most 1024 input bytes are taken. Enciphering
// zero-fills the final partial block and hands back every block, so nothing
// of the input is lost; deciphering hands back the whole blocks only.
std::string MorvaneDdns_AesEncrypt(int key_bits, std::string_view input, int direction);

// ---- HTTP exchange -----------------------------------------------------------

// One exchange with the provider: its socket, closed when the exchange is
// done with it, and the deadline that bounds every wait of the exchange,
// from the connect to the end of the answer.
struct Exchange {
  common::Fd socket{-1};
  long long deadline = 0;  // on common::monotonic_ms()
};

// Connects the exchange to an IPv4 stream socket at host and service (a
// port given as digits, else a TCP service name); false (reported on
// standard error) when it cannot.
bool do_connect(Exchange& exchange, const char* host, const char* service);

// Waits up to 2 s, sends text, and copies it to standard output with an
// Authorization credential masked.
void output(Exchange& exchange, std::string_view text);

// Waits up to 4 s and receives at most room - 1 bytes, NUL-terminated.
// Returns the count (0 when the peer closed) or -1.
int read_input(Exchange& exchange, char* buffer, int room);

// The bounds of a collected answer: its body (a chunked one as decoded), and
// on their own its status line and headers through the blank line that
// ends them.
inline constexpr std::size_t kResponseLimit = 4095;
inline constexpr std::size_t kHeadLimit = 16384;

// Reads until the peer closes or falls silent, or the answer is complete
// or at its bounds; closes the socket. Returns what read_answer makes of
// the bytes that came.
std::string collect_response(Exchange& exchange);

// An answer as it is judged: its head (at most kHeadLimit bytes; all of it
// when no blank line ends it), then its body, at most kResponseLimit bytes,
// decoded when the head gives it as chunked.
std::string read_answer(std::string_view bytes);

// The first "{" of the answer's body (after the blank line that ends the
// head); nullptr when the body holds none. A brace in a header is no object.
const char* answer_object(const std::string& response);

// Reads the literal field text, then an integer as %d does except that one
// outside the int range is held at its end of the range (4294967397 must not
// read as 101). What follows, or nullptr when the text does not match.
const char* read_int_field(const char* text, const char* field, int& value);

// Makes a provider text safe to write to a status file, the log, a terminal
// or a web page: each control character (C0 and DEL) and each "<" and ">"
// becomes "?", in place.
void make_provider_text_safe(char* text);

// How an answer reads, before the request reads its own success object.
enum class Verdict { Unreachable, Success, Failure };

// Judges a collected response. For Failure, result holds the provider's code
// (or -1 for an answer without a readable failure object) and reason the
// provider's message (at most 255 characters, made safe as
// make_provider_text_safe does; left as it was when absent).
Verdict judge_response(const std::string& response, int& result, std::string& reason);

inline constexpr std::size_t kReasonLimit = 255;

// ---- Reading the two requests' answers -------------------------------------------

// The address update's result for a collected answer.
int read_update_answer(const std::string& response, std::string& reason);

// The account creation's result for a collected answer; for a success, id
// and key hold the new identity (both empty otherwise).
int read_account_answer(const std::string& response, std::string& reason, std::string& id, std::string& key);

// The identity in the base64 "data" text of an account-creation success;
// false when it yields no complete, non-empty id and key that fit.
bool read_account_data(std::string_view data, std::string& id, std::string& key);

// ---- The two requests ----------------------------------------------------------

int MorvaneDdns_NotifyIpAddrChange(const std::string& id, const std::string& key, std::string& reason);

// The account creation's result when the provider issued an identity that
// the configuration store could not keep: a fault of this router, reported
// with the generic outcome and a reason that says so, never as an
// unreachable provider. Below -1, as no provider code is.
inline constexpr int kIdentityNotStored = -2;
inline constexpr const char* kIdentityNotStoredReason =
    "the router's configuration store could not keep the client identity";

// The account creation's result when the account data could not be
// enciphered: nothing is sent, and the generic outcome says why.
inline constexpr int kCipherFailed = -3;
inline constexpr const char* kCipherFailedReason = "the router could not encipher the account data";

int MorvaneDdns_CreateAccount(int should_exist, const std::string& host, const std::string& user,
                              const std::string& password, std::string& reason);

}  // namespace api
