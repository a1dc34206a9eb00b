// The provider's two requests: the signed address update and the enciphered
// account creation. Each builds its lines and body, runs one exchange and
// reads its own success object; failures are judged the same way for both.
#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "api/encoding.h"
#include "api/envelope.h"
#include "api/exchange.h"
#include "api/requests.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/text.h"
#include "settings/settings.h"

namespace api {

namespace {

// The client's own constants, sent with every request.
constexpr const char* kOemWord = "MORVANE";
constexpr const char* kClientVersion = "1.0.0";
constexpr const char* kModelCode = "ZRV70";
// The three in the User-Agent line, written out once rather than joined at
// every request; the check below holds it to them.
constexpr const char* kUserAgentLine = "User-Agent: MORVANE-1.0.0 [ZRV70]\r\n";

// True when text is the pieces one after another, and nothing more.
constexpr bool joins(std::string_view text, std::initializer_list<std::string_view> pieces) {
  for (const std::string_view piece : pieces) {
    if (!text.starts_with(piece)) return false;
    text.remove_prefix(piece.size());
  }
  return text.empty();
}
static_assert(joins(kUserAgentLine, {"User-Agent: ", kOemWord, "-", kClientVersion, " [", kModelCode, "]\r\n"}));

constexpr std::string_view kAccountsSignedPrefix = "POST\n/oem/user_accounts\n";
constexpr std::size_t kStatusLimit = 31;
constexpr std::size_t kDataLimit = 1023;
constexpr std::size_t kFormLimit = 1023;
// Room for any form before it is cut to kFormLimit: seven escaped values of
// at most 255 characters and their names.
constexpr std::size_t kFormRoom = 2048;
constexpr std::size_t kVectorSize = 16;
// The identity's texts as the answer carries them (the patterns' widths).
constexpr std::size_t kIdLimit = 127;
constexpr std::size_t kKeyLimit = 63;

// The request line, the headers and the blank line that ends them: a fixed
// set, so an array (a vector would copy each text in from its list).
using RequestLines = std::array<std::string, 6>;

RequestLines request_lines(const char* request_line, const std::string& credential, std::size_t body_length) {
  return {
      request_line,
      "Host: " + settings::current.api_host + "\r\n",
      "Authorization: Basic " + credential + "\r\n",
      "Content-Length: " + common::decimal(body_length) + "\r\n",  // %d: at most 1040
      kUserAgentLine,
      "\r\n",
  };
}

// Connects and sends the lines, each on its own; the body that follows
// them sends them all. False when the provider cannot be reached.
bool open_and_send(Exchange& exchange, const RequestLines& lines) {
  const settings::Settings& deployment = settings::current;
  if (!do_connect(exchange, deployment.api_host.c_str(), deployment.api_service.c_str())) {
    common::show_message("error connecting to %s:%s\n", deployment.api_host.c_str(), deployment.api_service.c_str());
    return false;
  }
  // Held for the body (more): the request leaves in one segment, not one a line.
  for (const auto& line : lines) output(exchange, line, true);
  return true;
}

// Judges a collected answer. Returns true when the success marker is
// present; otherwise result holds what the request returns.
bool judged_success(const std::string& response, int& result, std::string& reason) {
  switch (judge_response(response, result, reason)) {
    case Verdict::Unreachable:
      common::show_message("error connecting to %s:%s\n", settings::current.api_host.c_str(),
                           settings::current.api_service.c_str());
      result = -1;
      return false;
    case Verdict::Gateway:
      result = -1;
      return false;
    case Verdict::Unusable:
      result = kUnusableAnswer;
      return false;
    case Verdict::Failure:
      return false;
    case Verdict::Success:
      return true;
  }
  return false;
}

// The client identity inside a deciphered answer: the object at or after
// byte 16 (the first block deciphers to garbage). False when it yields no
// complete, non-empty id and key that fit their texts.
bool read_identity(const std::string& plain, std::string& id, std::string& key) {
  if (plain.size() <= kVectorSize) return false;
  const common::SecretText copy(plain.c_str() + kVectorSize);  // ends at the zero fill
  const std::string& text = copy.text;
  const std::size_t brace = text.find('{');
  if (brace == std::string::npos) return false;
  const char* object = text.c_str() + brace;
  char id_text[kIdLimit + 1] = {};
  struct KeyText {
    char bytes[kKeyLimit + 1] = {};
    ~KeyText() { common::wipe(bytes, sizeof bytes); }
  } key_holder;
  char* key_text = key_holder.bytes;
  int id_end = 0, key_end = 0;
  if (std::sscanf(object, "{\"id\":\"%127[^\"]%n", id_text, &id_end) != 1 || object[id_end] != '"') return false;
  object += id_end;
  if (std::sscanf(object, "\",\"key\":\"%63[^\"]%n", key_text, &key_end) != 1 || object[key_end] != '"')
    return false;
  // The id goes into every request's credential and is shown by the tools:
  // one with a control character or a blank is a malformed answer.
  for (const char* at = id_text; *at != '\0'; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte <= ' ' || byte == 0x7f) return false;
  }
  id = id_text;
  key = key_text;
  return true;
}

// One field of the account form: "&name=" and the value, percent-encoded.
void append_field(std::string& form, const char* name, std::string_view value) {
  form += name;
  append_escaped(form, value);
}

}  // namespace

bool read_account_data(std::string_view data, std::string& id, std::string& key) {
  const common::SecretText plain(MorvaneDdns_AesEncrypt(256, base64Decode(data), 0));  // holds the client key
  return read_identity(plain.text, id, key);
}

int read_update_answer(const std::string& response, std::string& reason) {
  int result = -1;
  if (!judged_success(response, result, reason)) return result;
  if (const char* object = answer_object(response); object != nullptr) {
    int http_code = 0;
    char status[kStatusLimit + 1] = {};
    if (const char* rest = read_int_field(object, "{\"http_code\":", http_code); rest != nullptr)
      std::sscanf(rest, ",\"status\":\"%31[^\"]\"}", status);
    make_provider_text_safe(status);
    common::show_message("\n\nhttp_code = %d, status = %s\n", http_code, status);
  }
  return 0;
}

int read_account_answer(const std::string& response, std::string& reason, std::string& id, std::string& key) {
  id.clear();
  key.clear();
  int result = -1;
  if (!judged_success(response, result, reason)) return result;
  const char* object = answer_object(response);
  if (object == nullptr) return kUnusableAnswer;
  int http_code = 0;
  char status[kStatusLimit + 1] = {}, data[kDataLimit + 1] = {};
  if (const char* rest = read_int_field(object, "{\"http_code\":", http_code); rest != nullptr)
    std::sscanf(rest, ",\"status\":\"%31[^\"]\",\"data\":\"%1023[^\"]\"}", status, data);
  make_provider_text_safe(status);
  // The data deciphers with the OEM key, the same on every router of a
  // maker, to the client key: the trace gives only its length.
  common::show_message("\n\nhttp_code = %d, status = %s, data = (%zu characters)\n", http_code, status,
                       std::strlen(data));
  if (!read_account_data(data, id, key)) {
    common::show_message("no client identity in the answer\n");
    return kUnusableAnswer;
  }
  return 0;
}

int MorvaneDdns_NotifyIpAddrChange(const std::string& id, const std::string& key, std::string& reason) {
  // The body carries no address: the provider takes it from the connection.
  const std::string body = "ip=";
  const std::string credential = basic_credential(id, hmac_sha1_hex(key, body));
  Exchange exchange;
  if (!open_and_send(exchange, request_lines("POST /oem/update HTTP/1.0\r\n", credential, body.size()))) return -1;
  output(exchange, body);
  return read_update_answer(collect_response(exchange), reason);
}

int create_account(int should_exist, const std::string& host, const std::string& user, const std::string& password,
                   const Device& device, std::string& reason, std::string& id, std::string& key) {
  common::show_message("model:%s firmware:%s serial:%s\n", kModelCode, device.firmware.c_str(),
                       device.serial.c_str());
  // The form holds the password: built in one room, reserved for the
  // longest form, and wiped with it.
  common::SecretText form;
  form.text.reserve(kFormRoom);
  form.text.append("provider=").append(kOemWord).append("&should_exist=").append(common::decimal(should_exist));
  append_field(form.text, "&hostname=", host);
  append_field(form.text, "&email=", user);
  append_field(form.text, "&password=", password);
  append_field(form.text, "&mac=", device.mac);
  append_field(form.text, "&model=", kModelCode);
  append_field(form.text, "&firmware=", device.firmware);
  append_field(form.text, "&serial=", device.serial);
  if (form.text.size() > kFormLimit) form.text.resize(kFormLimit);

  const std::string cipher_text = MorvaneDdns_AesEncrypt(256, form.text, 1);
  if (cipher_text.empty()) {  // the vector alone would reach the provider as a malformed request
    common::log_warnx("cannot encipher the account data");
    reason = kCipherFailedReason;
    return kCipherFailed;
  }
  const std::string body =
      std::string(reinterpret_cast<const char*>(request_iv.data()), request_iv.size()) + cipher_text;
  const auto& oem_key_bytes = settings::current.oem_key;
  const std::string_view oem_key(reinterpret_cast<const char*>(oem_key_bytes.data()), oem_key_bytes.size());
  const std::string signed_message = std::string(kAccountsSignedPrefix) + body;
  const std::string credential = basic_credential(kOemWord, hmac_sha1_hex(oem_key, signed_message));

  Exchange exchange;
  if (!open_and_send(exchange, request_lines("POST /oem/user_accounts HTTP/1.0\r\n", credential, body.size())))
    return -1;
  // The envelope goes out whole, uncopied; the answer is awaited in any case.
  send_text(exchange, body);
  return read_account_answer(collect_response(exchange), reason, id, key);
}

}  // namespace api
