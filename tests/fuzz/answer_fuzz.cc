// A provider answer, as both requests read it: taken apart (head, body, a
// chunked body decoded), then status line, success marker, the success
// objects, the failure object and its reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/exchange.h"
#include "api/requests.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string response = api::read_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (response.size() > api::kHeadLimit + api::kResponseLimit) __builtin_trap();
  int result = 0;
  std::string reason, id, key;
  api::judge_response(response, result, reason);
  if (reason.size() > api::kReasonLimit) __builtin_trap();
  for (const unsigned char c : reason)
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>') __builtin_trap();
  api::read_update_answer(response, reason);
  if (api::read_account_answer(response, reason, id, key) == 0 && (id.empty() || key.empty())) __builtin_trap();
  return 0;
}
