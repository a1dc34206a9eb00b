// mrvnddns-provider-sim: a stand-in for the DDNS provider's OEM API, for
// tests and the demo. It checks every request on its own terms (Basic user,
// HMAC-SHA1 signature, the cipher envelope, the form), keeps accounts, and
// answers with the provider's success and failure objects and codes. On
// demand it misbehaves: fixed failure codes, no status line, a trickle,
// silence, an oversized answer, garbage, a reset.
//
// Control endpoints (GET, never affected by misbehaviour):
//   /sim/host?name=H              the host's recorded address and update count
//   /sim/account?email=E&password=P[&state=active|banned|pending][&limit=N]
//                                 creates or changes an account
//   /sim/identity?id=I&key=K&email=E&host=H
//                                 issues a client identity (as if the account
//                                 had been created)
//   /sim/misbehave?mode=M[&code=N][&count=N][&seconds=N][&ms=N][&bytes=N]
//                                 queues M for the next `count` API requests
//                                 (M: code, no-status, trickle, silence, big,
//                                 garbage, reset, flood, empty-identity: an
//                                 account success whose data holds
//                                 {"id":"","key":""}); seconds: how long a
//                                 silence or a flood lasts; ms: the pause between two
//                                 trickled bytes; bytes: the padding of a big
//                                 answer, the size of the garbage, the bytes
//                                 of an answer sent before a reset, the
//                                 leading bytes trickled (0: all);
//                                 mode=off empties the queue
//
// --events FILE gets a JSON line for every API request: its verdict and
// error code, its source, and "arrived", when its first bytes were readable
// (seconds since the epoch, to the microsecond).
//
// It listens on loopback only.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr int kBadCredentials = 300;  // not one of the codes the client gives a meaning
constexpr int kBadRequest = 301;
// Used for accounts made by registration or by /sim/identity, and as the fallback when a stored
// account has no "limit" entry.
constexpr int kDefaultHostLimit = 3;
// The two upper bounds are applied when a misbehaviour is queued, so seconds=100 becomes 30 and a
// byte count above 2,097,152 (2 << 20) is cut to that.
constexpr int kMaxMisbehaveSeconds = 30;
constexpr int kMaxMisbehaveBytes = 2 << 20;

// When the request being handled on this thread arrived (seconds since the
// epoch, to the microsecond): what latency measurements compare against.
thread_local double connection_arrived = 0;

double now_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The integer division drops the nanoseconds below a microsecond before the conversion:
  // 123456789 ns becomes 123456, then 0.123456. A double still tells microseconds apart at today's
  // epoch values.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000) / 1e6;
}

// ---- Crypto, done here independently of the client's code --------------------

std::string to_hex(const unsigned char* bytes, unsigned int length) {
  // Two digits and the terminating NUL that snprintf writes for each byte.
  char hex[3];
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    out += hex;
  }
  return out;
}

// Returns 40 lowercase digits for the 20-byte digest. Callers compare this text with the signature
// directly, so a signature in uppercase digits does not match.
std::string hmac_sha1_hex(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  return to_hex(digest, length);
}

// Passwords are kept only as digests.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(digest, length);
}

// AES-256-CBC without padding; empty on failure.
std::optional<std::string> aes_cbc(const std::string& key, const std::string& iv, const std::string& input,
                                   bool encipher) {
  // With padding switched off the cipher takes whole 16-byte blocks only, so callers must fill the
  // input up themselves. An empty input passes this test and yields an empty string, not a
  // failure.
  if (key.size() != 32 || iv.size() != 16 || input.size() % 16 != 0) return std::nullopt;
  // The smart pointer releases the context on every way out, including the failure returns below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                           EVP_CIPHER_CTX_free);
  // Without padding the output is exactly as long as the input, and the update call delivers every
  // block at once. That is why no final call follows and `written` is not looked at.
  std::string out(input.size(), '\0');
  int written = 0;
  if (!context ||
      EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encipher ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                       reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size())) != 1)
    return std::nullopt;
  return out;
}

std::string base64(const std::string& bytes) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL, hence the
  // + 1. For 32 bytes: 4 * (34 / 3) + 1 = 45, and the resize to the returned 44 drops the NUL
  // again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that '=' stands for as decoded zeros, so they have to be cut
  // off here. "TQ==" decodes to 3 bytes, has two '=' and leaves the single byte "M".
  std::size_t padding = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string random_text(std::size_t length) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    unsigned char byte;
    RAND_bytes(&byte, 1);
    // 248 is 4 * 62, so each of the 62 letters belongs to exactly four accepted byte values.
    // Taking 248 to 255 as well would make the first eight letters more frequent; those bytes are
    // dropped and another is drawn.
    if (byte < 248) out += kLetters[byte % 62];
  }
  return out;
}

// ---- Form ---------------------------------------------------------------------

int hex_digit(char c) {
  // The result is the digit's value, 0 to 15, or -1 for any other character. Callers test for the
  // negative value before they do arithmetic with it.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes %XX escapes and copies all other characters as they are, so a '+' stays a '+' and does
// not become a space.
std::optional<std::string> percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the '%' is at 1, and 1 + 2 >= 3 refuses it
    // before text[3] is looked at.
    if (i + 2 >= text.size() || hex_digit(text[i + 1]) < 0 || hex_digit(text[i + 2]) < 0) return std::nullopt;
    // For "%4d" this is 4 * 16 + 13 = 77, the letter 'M'. The loop's own ++i then steps over the
    // second digit together with the i += 2 below.
    out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
    i += 2;
  }
  return out;
}

// Splits name=value pieces at '&' and decodes the values; names are taken literally. A piece
// without '=', a bad escape or a repeated name makes the whole form invalid.
std::optional<std::map<std::string, std::string>> parse_form(std::string text) {
  // The envelope's zero fill is not part of the form.
  text.erase(text.find_last_not_of('\0') + 1);
  std::map<std::string, std::string> form;
  std::size_t start = 0;
  // The <= lets an empty last piece be seen: for "a=1&" start reaches 4, the size, and the empty
  // piece has no '=', so the form is refused. For "a=1" start also becomes 4, but the size is 3
  // and the loop ends. An empty text is refused the same way.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    // The first '=' separates name and value, so a value may itself contain further '='
    // characters.
    std::size_t equals = piece.find('=');
    if (equals == std::string::npos) return std::nullopt;
    auto value = percent_decode(piece.substr(equals + 1));
    if (!value || form.count(piece.substr(0, equals))) return std::nullopt;
    form[piece.substr(0, equals)] = *value;
    start = end + 1;
  }
  return form;
}

// Accepts ASCII-style names of at most 253 characters with at least one dot inside, so "localhost"
// is refused and "a.example" passes. Empty labels are caught by the tests for a leading, trailing
// or double dot.
bool is_valid_hostname(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
      name.find('.') == std::string::npos)
    return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // could give for bytes above 127.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
  return name.find("..") == std::string::npos;
}

// ---- State ----------------------------------------------------------------------

struct Options {
  std::string host = "127.0.0.1";
  // 0 means that no --listen was given; main refuses to start in that case.
  int port = 0;
  // The 32 raw bytes decoded from the key file, not the hexadecimal text. They serve both as the
  // HMAC key and as the AES-256 key of account requests.
  std::string oem_key;
  // When empty, accounts, identities and hosts live in memory only and are gone when the process
  // ends.
  std::string state_path;
  std::string events_path;
};

// One entry of the queue. handle_control fills it by position, so the order of the fields must
// stay in step with the initializer there.
struct Misbehaviour {
  std::string mode;
  // Put into the failure answer as its error_code when the mode is "code"; the other modes do not
  // read it.
  int code = 0;
  // How many requests are still to be affected. It is counted down in the queue, and the entry is
  // removed when it reaches 0.
  int count = 1;
  int seconds = 6;       // silence
  int trickle_ms = 300;  // between two bytes of a trickle
  int bytes = -1;        // see the control endpoint; -1: the mode's default
};

// Holds the simulated provider's state and answers its requests. The public handlers and the two
// raw-misbehaviour methods take mutex_ themselves, while the private helpers expect it to be held.
// As std::mutex is not recursive, a helper must not call a public method. Only the constructor
// loads state without the lock, before other threads can know the object.
class Provider {
 public:
  explicit Provider(Options options) : options_(std::move(options)) { load_state(); }

  void handle_accounts(const httplib::Request& request, httplib::Response& response);
  void handle_update(const httplib::Request& request, httplib::Response& response);
  void handle_control(const httplib::Request& request, httplib::Response& response);

  // The raw misbehaviour the next API connection gets, if any.
  std::optional<Misbehaviour> take_raw_misbehaviour();
  void record_raw(const std::string& peer, const std::string& mode);

 private:
  void answer_failure(httplib::Response& response, int status, int code, const std::string& message);
  void answer_success(httplib::Response& response, const ordered_json& object);
  bool take_code_misbehaviour(int& code);
  bool take_empty_identity();
  bool answered_forced_failure(const std::string& endpoint, const httplib::Request& request,
                               httplib::Response& response);
  bool check_basic(const httplib::Request& request, std::string& user, std::string& signature);
  void event(const std::string& endpoint, const std::string& source, const std::string& verdict, int code,
             const json& extra = json::object());
  void load_state();
  void save_state();

  Options options_;
  std::mutex mutex_;
  // An account made by registration holds password_sha256, state, limit, hosts and, after a
  // success, device. One made by /sim/identity starts with just state and limit.
  json accounts_ = json::object();    // email -> account
  json identities_ = json::object();  // id -> {key, email, host}
  json hosts_ = json::object();       // host -> {email, address, updates}
  std::deque<Misbehaviour> misbehaviours_;  // applied in order, each to `count` requests
  // Spaces to append to the next answer. It is set and used up under the same lock hold, so the
  // padding goes to the request that took the "big" entry.
  std::size_t pad_next_answer_ = 0;
};

// A path that is not set, a file that cannot be opened or text that is not JSON leaves the three
// objects empty, which is the normal first start. A missing section is likewise taken as empty.
void Provider::load_state() {
  if (options_.state_path.empty()) return;
  std::ifstream file(options_.state_path);
  if (!file) return;
  // The false turns exceptions off: a parse error gives a discarded value, tested next.
  json state = json::parse(file, nullptr, false);
  if (state.is_discarded()) return;
  accounts_ = state.value("accounts", json::object());
  identities_ = state.value("identities", json::object());
  hosts_ = state.value("hosts", json::object());
}

// Writes everything to a neighbouring file and then renames it over the old one. A reader sees
// either the previous or the new state, not a half-written one. Each call rewrites the full state.
void Provider::save_state() {
  if (options_.state_path.empty()) return;
  const std::string temp = options_.state_path + ".new";
  {
    // The inner block ends the stream's life before the rename, so that its buffer has been
    // written out by then.
    std::ofstream file(temp, std::ios::trunc);
    file << json{{"accounts", accounts_}, {"identities", identities_}, {"hosts", hosts_}}.dump(
                2, ' ', false, json::error_handler_t::replace)
         << "\n";
  }
  std::rename(temp.c_str(), options_.state_path.c_str());
}

// Appends one JSON line, opening and closing the file each time, so a test can read the line as
// soon as the call returns. Callers hold mutex_, which keeps lines from different threads apart.
void Provider::event(const std::string& endpoint, const std::string& source, const std::string& verdict, int code,
                     const json& extra) {
  if (options_.events_path.empty()) return;
  json line = {{"time", std::time(nullptr)}, {"arrived", connection_arrived}, {"endpoint", endpoint},
               {"source", source}, {"verdict", verdict}, {"error_code", code}};
  // Adds the caller's fields; one with the same name as a standard field would replace it.
  line.update(extra);
  std::ofstream file(options_.events_path, std::ios::app);
  // The replace handler is needed because some fields hold arbitrary bytes, such as the cipher
  // vector of an account request. With the default handler, dump throws on invalid UTF-8.
  file << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

void Provider::answer_failure(httplib::Response& response, int status, int code, const std::string& message) {
  response.status = status;
  // Field order matters to clients that match the object as a pattern.
  std::string body = ordered_json{{"http_code", status}, {"error_code", code}, {"message", message}}.dump();
  // Trailing spaces are valid JSON whitespace, so a "big" answer grows in size without changing
  // its meaning.
  body += std::string(pad_next_answer_, ' ');
  pad_next_answer_ = 0;
  response.set_content(body, "application/json");
}

void Provider::answer_success(httplib::Response& response, const ordered_json& object) {
  response.status = 200;
  std::string body = object.dump();
  body += std::string(pad_next_answer_, ' ');
  pad_next_answer_ = 0;
  response.set_content(body, "application/json");
}

// Returns true only when a failure is forced, with the code in `code`. A "big" entry is used up
// too, but returns false: the request is then handled normally and its answer, success or failure,
// is padded by 5000 spaces or the number asked for.
bool Provider::take_code_misbehaviour(int& code) {
  if (misbehaviours_.empty()) return false;
  Misbehaviour& next = misbehaviours_.front();
  if (next.mode != "code" && next.mode != "big") return false;
  const bool forced = next.mode == "code";
  if (forced) code = next.code;
  else pad_next_answer_ = next.bytes < 0 ? 5000 : static_cast<std::size_t>(next.bytes);
  // The count goes down in the queue itself, since `next` is a reference. After pop_front it
  // dangles, which is why `forced` was copied beforehand.
  if (--next.count <= 0) misbehaviours_.pop_front();
  return forced;
}

// Like the others it acts on the front entry only. An "empty-identity" entry therefore stays in
// front, holding back those behind it, until an account request gets as far as being granted.
bool Provider::take_empty_identity() {
  if (misbehaviours_.empty() || misbehaviours_.front().mode != "empty-identity") return false;
  if (--misbehaviours_.front().count <= 0) misbehaviours_.pop_front();
  return true;
}

// Answers with the queued failure code, if one is due.
bool Provider::answered_forced_failure(const std::string& endpoint, const httplib::Request& request,
                                       httplib::Response& response) {
  int code = 0;
  if (!take_code_misbehaviour(code)) return false;
  event(endpoint, request.remote_addr, "misbehave:code", code);
  answer_failure(response, 400, code, "Forced failure " + std::to_string(code));
  return true;
}

// Leaves "code", "big" and "empty-identity" in the queue, because those need a parsed request and
// are taken later by the handlers. Every other mode is handed out here, before the request is
// read.
std::optional<Misbehaviour> Provider::take_raw_misbehaviour() {
  std::lock_guard lock(mutex_);
  if (misbehaviours_.empty()) return std::nullopt;
  Misbehaviour& next = misbehaviours_.front();
  if (next.mode == "code" || next.mode == "big" || next.mode == "empty-identity") return std::nullopt;
  // A copy, because the entry may be popped on the next line and the caller uses the result
  // without the lock.
  Misbehaviour taken = next;
  if (--next.count <= 0) misbehaviours_.pop_front();
  return taken;
}

void Provider::record_raw(const std::string& peer, const std::string& mode) {
  std::lock_guard lock(mutex_);
  // The request has not been parsed at this point, so there is no endpoint to name and no error
  // code.
  event("(any)", peer, "misbehave:" + mode, 0);
}

// Splits the Basic credentials into user and signature without judging either. The scheme must be
// spelled "Basic " exactly, and undecodable base64 or a missing colon gives false.
bool Provider::check_basic(const httplib::Request& request, std::string& user, std::string& signature) {
  const std::string header = request.get_header_value("Authorization");
  const std::string prefix = "Basic ";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  auto decoded = unbase64(header.substr(prefix.size()));
  if (!decoded) return false;
  // The last colon is the separator: a hexadecimal signature holds none, while the user part may.
  std::size_t colon = decoded->rfind(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  signature = decoded->substr(colon + 1);
  return true;
}

// Handles registration and login. The steps run from forced failure through signature,
// decipherment, form, account rules and issue of an identity. Nothing is stored until the account
// rules of the chosen branch have passed, and each outcome is recorded as an event before it is
// answered.
void Provider::handle_accounts(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  const std::string endpoint = "/oem/user_accounts";
  if (answered_forced_failure(endpoint, request, response)) return;
  std::string user, signature;
  // The signature covers the method, the path and the still enciphered body, so it is checked
  // before anything is deciphered. An update request, in contrast, is signed over its body alone.
  if (!check_basic(request, user, signature) || user != "MORVANE" ||
      signature != hmac_sha1_hex(options_.oem_key, "POST\n/oem/user_accounts\n" + request.body)) {
    event(endpoint, request.remote_addr, "bad-credentials", kBadCredentials);
    return answer_failure(response, 401, kBadCredentials, "Invalid OEM credentials");
  }
  const std::string& body = request.body;
  std::optional<std::string> plain;
  // The body is a 16-byte vector followed by the cipher text. With 16 bytes or fewer there is
  // nothing to decipher, `plain` stays unset and the request ends as malformed.
  if (body.size() > 16) plain = aes_cbc(options_.oem_key, body.substr(0, 16), body.substr(16), false);
  auto form = plain ? parse_form(*plain) : std::nullopt;
  const char* required[] = {"provider", "should_exist", "hostname", "email", "password",
                            "mac",      "model",        "firmware", "serial"};
  // Nine entries in all, and each of the nine names present: together the two tests also rule out
  // any additional field.
  bool complete = form.has_value() && form->size() == std::size(required);
  for (const char* field : required) complete = complete && form->count(field) == 1;
  if (!complete || (*form)["provider"] != "MORVANE" ||
      ((*form)["should_exist"] != "0" && (*form)["should_exist"] != "1")) {
    event(endpoint, request.remote_addr, "bad-request", kBadRequest);
    return answer_failure(response, 400, kBadRequest, "Malformed account request");
  }
  auto& f = *form;
  const bool should_exist = f["should_exist"] == "1";
  const std::string email = f["email"], host = f["hostname"], password_hash = sha256_hex(f["password"]);
  json device = {{"mac", f["mac"]}, {"model", f["model"]}, {"firmware", f["firmware"]}, {"serial", f["serial"]}};
  // What the client sent, for the event line; the password is left out. form_bytes is the length
  // without the zero fill, so it can be compared with body_bytes, which includes vector and fill.
  json seen = {{"should_exist", should_exist ? 1 : 0}, {"hostname", host}, {"email", email}, {"device", device},
               {"form_bytes", plain->find_last_not_of('\0') + 1}, {"body_bytes", body.size()},
               {"vector", body.substr(0, 16)}};
  // Records and answers a refusal in one step. Since it returns void, the rules below can leave
  // the handler with `return fail(...)`.
  auto fail = [&](int status, int error_code, const std::string& message) {
    event(endpoint, request.remote_addr, "failure", error_code, seen);
    answer_failure(response, status, error_code, message);
  };

  if (!is_valid_hostname(host)) return fail(400, 100, "Invalid hostname");
  // True only when another email holds the name. Asking again for a host of one's own is allowed
  // for an existing account.
  const bool host_taken = hosts_.contains(host) && hosts_[host]["email"] != email;
  if (!should_exist) {
    // A known email is refused either way when a new account is wanted, but the code tells the
    // client why: 110 if the password fits the account, 101 if it does not.
    if (accounts_.contains(email))
      return accounts_[email]["password_sha256"] == password_hash ? fail(409, 110, "Email already registered")
                                                                  : fail(401, 101, "Password mismatch");
    // For a new account any recorded host is unavailable, even one recorded under the same email.
    if (host_taken || hosts_.contains(host)) return fail(409, 113, "Hostname not available");
    accounts_[email] = {{"password_sha256", password_hash}, {"state", "active"}, {"limit", kDefaultHostLimit},
                        {"hosts", json::array()}};
  } else {
    if (!accounts_.contains(email)) return fail(404, 111, "No such account");
    json& account = accounts_[email];
    // The password is tested before the state, so "banned" and "pending" are reported only to a
    // client that knows the password.
    if (account["password_sha256"] != password_hash) return fail(401, 101, "Authentication failed");
    if (account["state"] == "banned") return fail(403, 200, "Account banned");
    if (account["state"] == "pending") return fail(403, 201, "Account pending activation");
    if (host_taken) return fail(409, 113, "Hostname not available");
  }
  json& account = accounts_[email];
  json& owned = account["hosts"];
  // A host already on the list skips the limit, so a client can ask for a fresh identity at any
  // time. With limit 3 and three hosts, repeating one of them succeeds and a fourth gets code 115.
  if (std::find(owned.begin(), owned.end(), host) == owned.end()) {
    if (static_cast<int>(owned.size()) >= account.value("limit", kDefaultHostLimit))
      return fail(403, 115, "Host limit reached");
    owned.push_back(host);
  }
  // An existing record keeps its address and update count when the host is registered again.
  if (!hosts_.contains(host)) hosts_[host] = {{"email", email}, {"address", ""}, {"updates", 0}};
  account["device"] = device;

  // Taken only now, so that requests refused above do not use up the queued entry.
  const bool empty_identity = take_empty_identity();
  const std::string id = empty_identity ? "" : "cid-" + random_text(12), key = empty_identity ? "" : random_text(40);
  // Earlier identities for the same host are not removed and go on working. An empty one is not
  // stored, so an update made with it is refused as an unknown client.
  if (!empty_identity) identities_[id] = {{"key", key}, {"email", email}, {"host", host}};
  save_state();
  // 16 bytes the client skips (the first block deciphers to garbage under
  // its own vector), then the identity, zero-filled to whole blocks.
  std::string identity = random_text(16) + ordered_json{{"id", id}, {"key", key}}.dump();
  // Rounds up to the next multiple of 16, as aes_cbc demands. A normal identity is 16 + 74 = 90
  // bytes and becomes 105 / 16 * 16 = 96, with six zero bytes at the end; an empty one grows from
  // 34 to 48.
  identity.resize((identity.size() + 15) / 16 * 16, '\0');
  auto cipher = aes_cbc(options_.oem_key, body.substr(0, 16), identity, true);
  seen["issued_id"] = id;
  event(endpoint, request.remote_addr, "success", 0, seen);
  answer_success(response, {{"http_code", 200}, {"status", "SUCCESS"}, {"data", base64(*cipher)}});
}

// Finds the client by its id, checks the signature with that client's own key and records the
// source address for the host bound to the identity. The host comes from the stored identity, not
// from the request.
void Provider::handle_update(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  const std::string endpoint = "/oem/update";
  if (answered_forced_failure(endpoint, request, response)) return;
  std::string id, signature;
  // The order of the tests matters: operator[] would insert an entry for an unknown id, and the
  // contains test in front of it prevents that.
  if (!check_basic(request, id, signature) || !identities_.contains(id) ||
      signature != hmac_sha1_hex(identities_[id]["key"], request.body)) {
    event(endpoint, request.remote_addr, "bad-credentials", kBadCredentials);
    return answer_failure(response, 401, kBadCredentials, "Unknown client or bad signature");
  }
  const json& identity = identities_[id];
  const std::string host = identity["host"], email = identity["email"];
  const std::string state = accounts_[email].value("state", "active");
  // The state is looked up on every update, so a change through /sim/account takes effect for
  // identities issued earlier.
  if (state == "banned" || state == "pending") {
    const int error_code = state == "banned" ? 200 : 201;
    event(endpoint, request.remote_addr, "failure", error_code, {{"host", host}});
    return answer_failure(response, 403, error_code, "Account " + state);
  }
  // The body carries no address: the connection's source is the address.
  hosts_[host]["address"] = request.remote_addr;
  hosts_[host]["updates"] = hosts_[host].value("updates", 0) + 1;
  save_state();
  event(endpoint, request.remote_addr, "success", 0, {{"host", host}, {"body", request.body}});
  answer_success(response, {{"http_code", 200}, {"status", "SUCCESS"}});
}

// Serves the test's own endpoints under the same lock as the API, so a test reads and changes a
// consistent state. These calls write no event lines.
void Provider::handle_control(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  // The fallback applies when the parameter is absent; one given with an empty value counts as
  // given.
  auto param = [&](const char* name, const std::string& fallback = "") {
    return request.has_param(name) ? request.get_param_value(name) : fallback;
  };
  json answer;
  if (request.path == "/sim/host") {
    const std::string name = param("name");
    answer = hosts_.contains(name) ? json{{"host", name}, {"address", hosts_[name]["address"]},
                                          {"updates", hosts_[name]["updates"]}}
                                   : json{{"host", name}, {"address", nullptr}, {"updates", 0}};
  } else if (request.path == "/sim/account") {
    const std::string email = param("email");
    json& account = accounts_[email];
    // Parameters that are left out keep what an existing account has: limit=5 alone changes the
    // limit and leaves password and state as they were.
    if (request.has_param("password")) account["password_sha256"] = sha256_hex(param("password"));
    account["state"] = param("state", account.value("state", "active"));
    account["limit"] = std::stoi(param("limit", std::to_string(account.value("limit", kDefaultHostLimit))));
    if (!account.contains("hosts")) account["hosts"] = json::array();
    save_state();
    answer = {{"email", email}, {"state", account["state"]}, {"limit", account["limit"]}};
  } else if (request.path == "/sim/identity") {
    const std::string id = param("id"), email = param("email"), host = param("host");
    identities_[id] = {{"key", param("key")}, {"email", email}, {"host", host}};
    // Such an account has no password, so a login to it fails with 101 until /sim/account sets
    // one.
    if (!accounts_.contains(email)) accounts_[email] = {{"state", "active"}, {"limit", kDefaultHostLimit}};
    if (!hosts_.contains(host)) hosts_[host] = {{"email", email}, {"address", ""}, {"updates", 0}};
    save_state();
    answer = {{"id", id}, {"email", email}, {"host", host}};
  } else if (request.path == "/sim/misbehave") {
    const std::string mode = param("mode", "off");
    if (mode == "off") {
      // Drops everything still queued, whatever its remaining count.
      misbehaviours_.clear();
    } else {
      // Entries are added at the end and do not replace earlier ones. The count is at least 1, the
      // pause between bytes lies between 1 and 5000 ms, and a negative byte count is kept because
      // it selects the mode's default.
      misbehaviours_.push_back({mode, std::stoi(param("code", "0")), std::max(1, std::stoi(param("count", "1"))),
                                std::min(kMaxMisbehaveSeconds, std::stoi(param("seconds", "6"))),
                                std::clamp(std::stoi(param("ms", "300")), 1, 5000),
                                std::min(kMaxMisbehaveBytes, std::stoi(param("bytes", "-1")))});
    }
    // The number of entries waiting, not of requests: one entry with count=5 adds 1.
    answer = {{"mode", mode}, {"queued", misbehaviours_.size()}};
  } else {
    response.status = 404;
    return;
  }
  response.set_content(answer.dump() + "\n", "application/json");
}

// ---- Connections ------------------------------------------------------------------

// A stream over an accepted socket that can write slowly (the trickle).
class SocketStream final : public httplib::Stream {
 public:
  // trickle_bytes: how many leading bytes go one at a time (0: all of them).
  SocketStream(int sock, int trickle_ms, int trickle_bytes = 0)
      : sock_(sock), trickle_ms_(trickle_ms), trickle_left_(trickle_bytes > 0 ? trickle_bytes : -1) {}
  // Waits up to five seconds. A closed connection also counts as readable; the recv in read then
  // returns 0 and shows the end.
  bool is_readable() const override { return wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }
  ssize_t read(char* data, size_t size) override { return is_readable() ? ::recv(sock_, data, size, 0) : -1; }
  ssize_t write(const char* data, size_t size) override {
    size_t i = 0;
    // Sends single bytes with a pause after each until the allowance is spent, then the rest in
    // one call below. With 3 bytes left and a size of 10, three go slowly and seven at once. The
    // allowance carries over between calls, so it covers header and body together. At -1 it is not
    // counted down, and a pause of 0 skips the loop.
    for (; trickle_ms_ > 0 && trickle_left_ != 0 && i < size; ++i) {
      // MSG_NOSIGNAL turns a write to a departed client into an error return; otherwise SIGPIPE
      // would end the whole process.
      if (::send(sock_, data + i, 1, MSG_NOSIGNAL) != 1) return -1;
      if (trickle_left_ > 0) --trickle_left_;
      std::this_thread::sleep_for(std::chrono::milliseconds(trickle_ms_));
    }
    if (i < size && ::send(sock_, data + i, size - i, MSG_NOSIGNAL) != static_cast<ssize_t>(size - i)) return -1;
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { name_of(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { name_of(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  bool wait(short events) const {
    pollfd entry{sock_, events, 0};
    return ::poll(&entry, 1, 5000) == 1;
  }
  // Shared by both address getters, which differ only in the system call passed in. An IPv4
  // structure suffices because parse_listen accepts only IPv4 loopback addresses. If the query
  // fails, the result is an empty address and port 0.
  void name_of(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    char dotted[INET_ADDRSTRLEN] = {};
    if (query(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    ip = dotted;
    port = ntohs(address.sin_port);
  }
  int sock_;
  int trickle_ms_;
  int trickle_left_;  // -1: no limit
};

std::string peer_of(int sock) {
  std::string ip;
  int port;
  // The stream does not own the descriptor and has no destructor that closes it, so a temporary
  // one is fine here.
  SocketStream(sock, 0).get_remote_ip_and_port(ip, port);
  return ip;
}

// One send may take only part of a large answer, so the loop goes on from where it stopped. An
// error ends it silently, as a client that hangs up is expected here.
void send_whole(int sock, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads what the client sends for up to a second, so it is not reset early.
void swallow_request(int sock) {
  char buffer[4096];
  pollfd entry{sock, POLLIN, 0};
  // The second starts afresh after each piece received, and the loop ends on silence, end of
  // stream or error. A client that sends its request and waits therefore sees a misbehaviour begin
  // about one second later.
  while (::poll(&entry, 1, 1000) == 1 && ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// Decides for each connection, before HTTP parsing, whether it is served normally, served slowly
// or spoiled.
class Server final : public httplib::Server {
 public:
  explicit Server(Provider& provider) : provider_(provider) {}

 private:
  // Each connection gets one request, as HTTP/1.0 clients expect; the API
  // endpoints may get a misbehaviour instead. Control requests never do.
  bool process_and_close_socket(socket_t sock) override {
    // Room for the eight characters of "GET /sim" and a terminating zero, so the comparison below
    // works on a complete string.
    char head[9] = {};
    pollfd entry{sock, POLLIN, 0};
    // MSG_PEEK leaves the bytes in the socket, so process_request or swallow_request still reads
    // the request from its beginning.
    if (::poll(&entry, 1, 5000) == 1) ::recv(sock, head, sizeof head - 1, MSG_PEEK);
    // Taken after the wait, so it marks the first bytes and not the accept. The handler runs on
    // this same thread within process_request, which is how event() gets the value.
    connection_arrived = now_seconds();
    std::optional<Misbehaviour> raw;
    if (std::string(head) != "GET /sim") raw = provider_.take_raw_misbehaviour();
    // A trickle is a correct answer sent slowly, so it goes through the normal path with a slowed
    // stream. The other raw modes replace the answer, and misbehave closes the socket itself.
    if (raw && raw->mode != "trickle") {
      misbehave(sock, *raw);
      return true;
    }
    if (raw) provider_.record_raw(peer_of(sock), raw->mode);
    // Without a misbehaviour the pause is 0 and the stream writes at full speed. For a trickle
    // without a byte count, the -1 makes the whole answer go slowly.
    SocketStream stream(sock, raw ? raw->trickle_ms : 0, raw ? raw->bytes : 0);
    bool closed = false;
    // The true marks this as the last request on the connection, so the client is told not to keep
    // it open.
    bool handled = process_request(stream, true, closed, [](httplib::Request&) {});
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return handled;
  }

  // Takes over the connection and closes it at the end in every mode. A mode that matches none of
  // the branches is recorded, its request read, and the connection closed without an answer.
  void misbehave(int sock, const Misbehaviour& raw) {
    provider_.record_raw(peer_of(sock), raw.mode);
    swallow_request(sock);
    if (raw.mode == "no-status") {
      const char answer[] = "garbage without a status line\r\n\r\n{\"http_code\":400,\"error_code\":150}";
      ::send(sock, answer, sizeof answer - 1, MSG_NOSIGNAL);
    } else if (raw.mode == "silence") {
      // Holds the connection open without a byte; the client sees it close when the time is up,
      // unless it has given up before.
      std::this_thread::sleep_for(std::chrono::seconds(raw.seconds));
    } else if (raw.mode == "garbage") {
      std::string noise(raw.bytes < 0 ? 2048 : static_cast<std::size_t>(raw.bytes), '\0');
      RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), static_cast<int>(noise.size()));
      send_whole(sock, noise);
    } else if (raw.mode == "flood") {
      // A chunk's data, then carriage returns at full speed, until the
      // client goes or the time is up.
      send_whole(sock, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"htt");
      const std::string returns(16384, '\r');
      // The steady clock keeps the duration right even if the system time is set meanwhile.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(raw.seconds);
      while (std::chrono::steady_clock::now() < end &&
             ::send(sock, returns.data(), returns.size(), MSG_NOSIGNAL) > 0) {
      }
    } else if (raw.mode == "reset") {
      // The start of a plausible answer, then the connection is torn down.
      const std::string start =
          "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"SUCCESS\",\"data\":{\"id\":\"";
      // By default nothing is sent before the reset. A count beyond the text's length sends all of
      // it, since substr stops at the end.
      send_whole(sock, start.substr(0, raw.bytes < 0 ? 0 : static_cast<std::size_t>(raw.bytes)));
      // Gives the client time to read what was sent: a reset can make its system discard data that
      // has arrived but not been read.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      linger abort{1, 0};  // close with RST
      ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(sock);
  }

  Provider& provider_;
};

bool parse_listen(const std::string& text, Options& options) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  options.host = text.substr(0, colon);
  in_addr address{};
  if (::inet_pton(AF_INET, options.host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
    return false;
  options.port = std::atoi(text.c_str() + colon + 1);
  // atoi gives 0 for text that is not a number, which the range test turns away along with 0
  // itself.
  return options.port > 0 && options.port < 65536;
}

// The key file holds the same OEM key as the daemon's settings (oem_key):
// 64 hexadecimal digits. "" when it was read, else what is wrong with the
// file, never the key itself.
std::string read_oem_key(const std::string& path, std::string& key) {
  std::ifstream file(path);
  if (!file) return "cannot read " + path + ": " + std::strerror(errno);
  std::string hex;
  // Reads the first word only, so a newline at the end of the file does no harm.
  file >> hex;
  const std::string form = " (the OEM key: 64 hexadecimal digits, as oem_key in the daemon's settings)";
  if (hex.size() != 64) return path + " holds " + std::to_string(hex.size()) + " characters, not 64" + form;
  key.clear();
  for (std::size_t i = 0; i < 64; i += 2) {
    // Two digits make one byte, so the 64 digits give the 32 bytes that aes_cbc requires of its
    // key.
    int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return path + " holds a character that is not a hexadecimal digit" + form;
    key += static_cast<char>(high * 16 + low);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string key_file;
  // Arguments come in pairs of flag and value. A flag without a value at the end is not visited
  // here; the test of argc below catches it.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    // If the address is not acceptable, control falls through the other comparisons to the error
    // branch, which is why that message mentions the form of --listen.
    if (flag == "--listen" && parse_listen(value, options)) continue;
    if (flag == "--oem-key-file") key_file = value;
    else if (flag == "--state") options.state_path = value;
    else if (flag == "--events") options.events_path = value;
    else {
      std::fprintf(stderr, "mrvnddns-provider-sim: bad argument %s (--listen takes a loopback ADDR:PORT)\n",
                   flag.c_str());
      return 2;
    }
  }
  // With the program name counted, complete pairs make argc odd. The port and the key file are the
  // two settings that have no default.
  if (argc % 2 == 1 && options.port != 0 && !key_file.empty()) {
    if (const std::string error = read_oem_key(key_file, options.oem_key); !error.empty()) {
      std::fprintf(stderr, "mrvnddns-provider-sim: --oem-key-file: %s\n", error.c_str());
      return 2;
    }
  } else {
    std::fputs(
        "usage: mrvnddns-provider-sim --listen 127.x.x.x:PORT --oem-key-file FILE [--state FILE] [--events FILE]\n",
        stderr);
    return 2;
  }
  // Loads the saved state here, before the server exists. It is also declared first so that it
  // outlives the server, which keeps a reference to it.
  Provider provider(options);
  Server server(provider);
  server.Post("/oem/user_accounts", [&](const auto& rq, auto& rs) { provider.handle_accounts(rq, rs); });
  server.Post("/oem/update", [&](const auto& rq, auto& rs) { provider.handle_update(rq, rs); });
  server.Get("/sim/.*", [&](const auto& rq, auto& rs) { provider.handle_control(rq, rs); });
  // Binding is separate from serving so that a port in use is reported with exit status 1 and
  // "listening" is not printed in that case.
  if (!server.bind_to_port(options.host, options.port)) {
    std::fprintf(stderr, "mrvnddns-provider-sim: cannot listen on %s:%d\n", options.host.c_str(), options.port);
    return 1;
  }
  std::printf("listening on %s:%d\n", options.host.c_str(), options.port);
  // Output to a pipe or file is buffered in blocks; without the flush a script waiting for this
  // line would not see it while the server runs.
  std::fflush(stdout);
  // Blocks for as long as the server runs, handling connections through process_and_close_socket.
  server.listen_after_bind();
  return 0;
}
