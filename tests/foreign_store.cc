// A platform store library of the tests' own, foreign to the project: the
// functions of store/dorvix.h over another storage than the stand-in's
// files, one text file named by MRVN_FOREIGN_STORE that holds a line
// "KIND HEX" per object. Its objects are larger than the layouts the
// daemon reads, as a firmware's may be. Built into the daemon and dorvixctl
// through MRVN_STORE_LIBRARY in a tree of its own (foreign_store_test.cc),
// it shows that both programs read and write the store through the
// platform's interface alone. Written as a maker's C library would be.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/dorvix.h"

namespace {

constexpr std::size_t kFileLimit = 16384;
// The sizes of this platform's objects: its login and its WAN status hold
// more than the daemon reads. A registration is what the daemon writes.
constexpr std::size_t kLoginSize = 320, kRegistrationSize = 264, kWanStatusSize = 96, kSerialSize = 80,
                      kFirmwareSize = 64;

// The whole file, NUL-terminated, in a buffer to free; nullptr when there is
// none.
char* read_store() {
  const char* path = std::getenv("MRVN_FOREIGN_STORE");
  FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (file == nullptr) return nullptr;
  char* text = static_cast<char*>(std::calloc(kFileLimit + 1, 1));
  if (text != nullptr && std::fread(text, 1, kFileLimit, file) == 0 && std::ferror(file) != 0) {
    std::free(text);
    text = nullptr;
  }
  std::fclose(file);
  return text;
}

// The line of kind in text, after its "KIND ", or nullptr.
const char* find_line(const char* text, const char* kind) {
  const std::size_t length = std::strlen(kind);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    if (std::strncmp(line, kind, length) == 0 && line[length] == ' ') return line + length + 1;
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A new object of size bytes, zeroed, holding the stored bytes of kind; 1,
// or 0 with nothing handed out.
int get(const char* kind, std::size_t size, void** object) {
  *object = nullptr;
  char* text = read_store();
  const char* hex = text != nullptr ? find_line(text, kind) : nullptr;
  if (hex == nullptr) {
    std::free(text);
    return 0;
  }
  auto* bytes = static_cast<unsigned char*>(std::calloc(size, 1));
  for (std::size_t at = 0; bytes != nullptr && at < size; ++at) {
    const int high = hex_digit(hex[2 * at]);
    const int low = high < 0 ? -1 : hex_digit(hex[2 * at + 1]);
    if (low < 0) break;
    bytes[at] = static_cast<unsigned char>(high * 16 + low);
  }
  std::free(text);
  *object = bytes;
  return bytes != nullptr ? 1 : 0;
}

void release(void* object, std::size_t size) {
  if (object == nullptr) return;
  volatile unsigned char* bytes = static_cast<unsigned char*>(object);
  for (std::size_t at = 0; at < size; ++at) bytes[at] = 0;
  std::free(object);
}

// The file with kind's line replaced by size bytes of object, written
// anew and renamed over the old one; 1 when stored.
int set(const char* kind, const void* object, std::size_t size) {
  const char* path = std::getenv("MRVN_FOREIGN_STORE");
  if (path == nullptr) return 0;
  char* text = read_store();
  char temporary[4096];
  std::snprintf(temporary, sizeof temporary, "%s.new", path);
  FILE* out = std::fopen(temporary, "w");
  if (out == nullptr) {
    std::free(text);
    return 0;
  }
  const std::size_t length = std::strlen(kind);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::size_t line_length = end != nullptr ? static_cast<std::size_t>(end - line) + 1 : std::strlen(line);
    if (!(std::strncmp(line, kind, length) == 0 && line[length] == ' ')) std::fwrite(line, 1, line_length, out);
    line = end != nullptr ? end + 1 : nullptr;
  }
  std::free(text);
  std::fprintf(out, "%s ", kind);
  for (std::size_t at = 0; at < size; ++at) std::fprintf(out, "%02x", static_cast<const unsigned char*>(object)[at]);
  std::fputc('\n', out);
  const bool written = std::fclose(out) == 0;
  return written && std::rename(temporary, path) == 0 ? 1 : 0;
}

}  // namespace

int DorvixGetObj_DDNSMorvaneLogin(void** object) { return get("login", kLoginSize, object); }
void DorvixFreeObj_DDNSMorvaneLogin(void* object) { release(object, kLoginSize); }

int DorvixGetObj_DDNSMorvaneRegisterD(void** object) { return get("registration", kRegistrationSize, object); }
void DorvixFreeObj_DDNSMorvaneRegisterD(void* object) { release(object, kRegistrationSize); }
int DorvixSetObj_DDNSMorvaneRegisterD(const void* object) { return set("registration", object, kRegistrationSize); }

int DorvixGetObj_Wan_InternetPort_Status(void** object) { return get("wan-status", kWanStatusSize, object); }
void DorvixFreeObj_Wan_InternetPort_Status(void* object) { release(object, kWanStatusSize); }

int DorvixGetObj_SerialNumber(void* scratch, void** object) {
  std::memset(scratch, 0x5a, 68);  // the caller's scratch area, which it never reads back
  return get("serial", kSerialSize, object);
}
void DorvixFreeObj_SerialNumber(void* object) { release(object, kSerialSize); }

void Dorvix_Common_getFwVersion(char* buffer, int size) {
  void* object = nullptr;
  if (size <= 0 || get("firmware", kFirmwareSize, &object) != 1) return;
  const auto* text = static_cast<const char*>(object);
  std::size_t length = strnlen(text, kFirmwareSize);
  if (length > static_cast<std::size_t>(size) - 1) length = static_cast<std::size_t>(size) - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  release(object, kFirmwareSize);
}
