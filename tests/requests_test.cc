// Both provider requests: their exact bytes on the wire, checked by a raw
// loopback capture and by the provider simulator, and what they leave in the
// registration record.
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "api/encoding.h"
#include "api/envelope.h"
#include "api/requests.h"
#include "common/log.h"
#include "settings/settings.h"
#include "store/objects.h"
#include "store/registration.h"
#include "tests/support.h"
#include "update/update.h"

namespace {

using testsupport::LoopbackServer;
using testsupport::TempDir;

const std::string kSuccess = "HTTP/1.1 200 OK\r\n\r\n{\"http_code\":200,\"status\":\"SUCCESS\"}";

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DORVIX_STORE", (dir_ / "store").c_str(), 1);
    const std::string key = testsupport::from_hex(testsupport::kTestOemKeyHex);
    std::copy(key.begin(), key.end(), settings::current.oem_key.begin());
    settings::current.api_host = "127.0.0.1";
    api::MorvaneDdns_RandomIV();
    testsupport::store_registration("", "", 0);
  }
  void use(int port) { settings::current.api_service = std::to_string(port); }
  std::tuple<int, std::string, std::string> record() {
    int should_exist = -1;
    std::string id, key;
    store::MorvaneDdns_GetClientInfo(should_exist, id, key);
    return {should_exist, id, key};
  }
  void set_device() {
    auto run = [](std::vector<std::string> args) {
      args.insert(args.begin(), testsupport::dorvixctl_binary());
      ASSERT_EQ(testsupport::run(args).status, 0);
    };
    run({"set-device", "--serial", "SN_42", "--mac", "AA:BB:CC:DD:EE:FF", "--firmware", "1.0_7"});
  }
  // Deciphers an account-creation body with the openssl command.
  std::string decipher(const std::string& body) {
    testsupport::write_file(dir_ / "cipher", body.substr(16));
    auto result = testsupport::run({"openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K",
                                    testsupport::kTestOemKeyHex, "-iv", testsupport::to_hex(body.substr(0, 16)), "-in",
                                    dir_ / "cipher", "-out", dir_ / "plain"});
    EXPECT_EQ(result.status, 0) << result.err;
    return testsupport::read_file(dir_ / "plain");
  }
  // The last event the simulator wrote.
  nlohmann::json last_event(const testsupport::Simulator& sim) {
    std::string events = sim.events();
    events.pop_back();
    return nlohmann::json::parse(events.substr(events.rfind('\n') + 1));
  }
  TempDir dir_;
};

// Freed memory as the test's operator delete sees it (below): while
// watching, the bytes of every freed block are kept here.
struct FreedWatch {
  bool watching = false;
  std::size_t used = 0;
  char bytes[8 << 20];
};
FreedWatch freed_watch;

// What the account creation copies of the password and of the client key
// it receives is wiped before it is freed: the form and its escaped
// values, the cipher's output, the deciphered answer. (The key is handed
// back to the caller.)
TEST_F(Requests, AccountCreationFreesNoCopyOfThePasswordOrTheKey) {
  testsupport::Simulator sim(dir_.path());
  use(sim.port());
  const std::string password = "wiped-password-0123456789-abcdefghij";
  sim.control("/sim/account?email=me@example.org&password=" + password);
  std::string reason, id, key;
  freed_watch.used = 0;
  freed_watch.watching = true;
  const int result = api::create_account(1, "home.example.net", "me@example.org", password, {}, reason, id, key);
  freed_watch.watching = false;
  ASSERT_EQ(result, 0) << reason;
  ASSERT_GE(key.size(), 16u);
  const std::string_view freed(freed_watch.bytes, freed_watch.used);
  if (freed.empty()) GTEST_SKIP() << "the allocation functions are not the test's here (valgrind replaces them)";
  EXPECT_EQ(freed.find(password), std::string_view::npos) << "a freed block held the password";
  EXPECT_EQ(freed.find(key), std::string_view::npos) << "a freed block held the client key";
}

TEST_F(Requests, AddressUpdateSendsExactlyItsLinesAndBody) {
  std::string request;
  LoopbackServer server([&](int fd) {
    request = testsupport::read_http_request(fd);
    testsupport::send_all(fd, kSuccess);
  }, 1);
  use(server.port());
  testing::internal::CaptureStdout();
  std::string reason;
  EXPECT_EQ(api::MorvaneDdns_NotifyIpAddrChange("cid-7", "client-key", reason), 0);
  const std::string copy = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(server.wait_served(1));
  const std::string credential = api::base64Encode("cid-7:" + api::hmac_sha1_hex("client-key", "ip="));
  const std::string head = "POST /oem/update HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic ";
  const std::string tail = "\r\nContent-Length: 3\r\nUser-Agent: MORVANE-1.0.0 [ZRV70]\r\n\r\nip=";
  EXPECT_EQ(request, head + credential + tail);
  // The copy of the body ends its line, so that the next line of either
  // stream begins one of its own; the body sent has no newline.
  EXPECT_EQ(copy, head + "********" + tail + "\n");
  EXPECT_EQ(copy.find(credential), std::string::npos);
}

TEST_F(Requests, AccountCreationSendsTheWholeEscapedFormEnciphered) {
  set_device();
  std::string request;
  LoopbackServer server([&](int fd) {
    request = testsupport::read_http_request(fd);
    testsupport::send_all(fd, "HTTP/1.1 409 Conflict\r\n\r\n{\"http_code\":409,\"error_code\":110,\"message\":\"Taken\"}");
  }, 1);
  use(server.port());
  testing::internal::CaptureStdout();
  std::string reason;
  EXPECT_EQ(update::MorvaneDdns_CreateAccount(0, "home.example.net", "me@example.org", "p&ss=w rd", reason), 110);
  const std::string copy = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(server.wait_served(1));
  EXPECT_EQ(reason, "Taken");

  const std::size_t header_end = request.find("\r\n\r\n") + 4;
  const std::string headers = request.substr(0, header_end), body = request.substr(header_end);
  const std::string form =
      "provider=MORVANE&should_exist=0&hostname=home.example.net&email=me%40example.org&password=p%26ss%3Dw%20rd"
      "&mac=AA%3ABB%3ACC%3ADD%3AEE%3AFF&model=ZRV70&firmware=1.0%5F7&serial=SN%5F42";
  ASSERT_EQ(body.size(), 16 + (form.size() + 15) / 16 * 16);  // the final partial block goes out too
  EXPECT_EQ(body.substr(0, 16), std::string(api::request_iv.begin(), api::request_iv.end()));
  std::string plain = decipher(body);
  EXPECT_EQ(plain.substr(0, form.size()), form);
  EXPECT_EQ(plain.substr(form.size()), std::string(plain.size() - form.size(), '\0'));

  const std::string credential = api::base64Encode(
      "MORVANE:" + api::hmac_sha1_hex(testsupport::from_hex(testsupport::kTestOemKeyHex), "POST\n/oem/user_accounts\n" + body));
  EXPECT_EQ(headers, "POST /oem/user_accounts HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + credential +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nUser-Agent: MORVANE-1.0.0 [ZRV70]\r\n\r\n");
  // The body and the credential are never copied to standard output.
  EXPECT_EQ(copy, "POST /oem/user_accounts HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic ********\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\nUser-Agent: MORVANE-1.0.0 [ZRV70]\r\n\r\n");
  EXPECT_EQ(copy.find("p&ss"), std::string::npos);
}

TEST_F(Requests, AFormOfWholeBlocksGoesOutSixteenBytesLonger) {
  // Pad the host name so that the form is a whole number of blocks.
  const std::string rest = "&email=a&password=b&mac=00%3A00%3A00%3A00%3A00%3A01&model=ZRV70&firmware=&serial=SN12345678";
  std::string host = "h.example.net";
  while ((std::string("provider=MORVANE&should_exist=1&hostname=") + host + rest).size() % 16 != 0) host = "x" + host;
  const std::string form = std::string("provider=MORVANE&should_exist=1&hostname=") + host + rest;
  std::string request;
  LoopbackServer server([&](int fd) { request = testsupport::read_http_request(fd); }, 1);
  use(server.port());
  std::string reason;
  testing::internal::CaptureStdout();
  EXPECT_EQ(update::MorvaneDdns_CreateAccount(1, host, "a", "b", reason), -1);  // closed without an answer
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(server.wait_served(1));
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.size(), form.size() + 16);
  EXPECT_EQ(decipher(body), form);
}

// Each line is sent on its own but held for the body: the provider, or a
// front-end before it, gets the whole request in one segment.
TEST_F(Requests, EachRequestReachesTheProviderInOneSegment) {
  set_device();
  const std::function<int(std::string&)> requests[] = {
      [](std::string& reason) { return api::MorvaneDdns_NotifyIpAddrChange("cid-7", "client-key", reason); },
      [](std::string& reason) {
        return update::MorvaneDdns_CreateAccount(1, "home.example.net", "me@example.org", "pw", reason);
      },
  };
  for (const auto& request : requests) {
    unsigned segments = 0;
    std::string received;
    LoopbackServer server([&](int fd) {
      received = testsupport::read_http_request(fd);
      tcp_info info{};
      socklen_t length = sizeof info;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) segments = info.tcpi_data_segs_in;
      testsupport::send_all(fd, kSuccess);
    }, 1);
    use(server.port());
    std::string reason;
    testing::internal::CaptureStdout();
    request(reason);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(server.wait_served(1));
    EXPECT_NE(received.find("\r\n\r\n"), std::string::npos) << received;
    EXPECT_EQ(segments, 1u) << received.substr(0, received.find("\r\n"));
  }
}

TEST_F(Requests, BothRequestsAgainstTheSimulator) {
  set_device();
  testsupport::Simulator sim(dir_.path());
  use(sim.port());
  std::string reason;
  common::debugFlag = 1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(update::MorvaneDdns_CreateAccount(0, "home.example.net", "me@example.org", "p&ss=w rd", reason), 0);
  // The enciphered data deciphers to the client key with a key every router
  // of the maker shares: the trace gives its length only.
  const std::string trace = testing::internal::GetCapturedStdout();
  common::debugFlag = 0;
  EXPECT_TRUE(std::regex_search(trace, std::regex(R"(status = SUCCESS, data = \(\d+ characters\)\n)"))) << trace;
  testing::internal::CaptureStdout();
  auto event = last_event(sim);
  EXPECT_EQ(event["verdict"], "success");  // signature and envelope verified there
  EXPECT_EQ(event["device"]["serial"], "SN_42");
  EXPECT_EQ(event["device"]["mac"], "AA:BB:CC:DD:EE:FF");
  auto [should_exist, id, key] = record();
  EXPECT_EQ(should_exist, 1);
  EXPECT_EQ(id, event["issued_id"]);
  EXPECT_FALSE(key.empty());

  // The password came through unsplit: binding with it works.
  ASSERT_EQ(update::MorvaneDdns_CreateAccount(1, "home.example.net", "me@example.org", "p&ss=w rd", reason), 0);
  std::tie(should_exist, id, key) = record();

  ASSERT_EQ(api::MorvaneDdns_NotifyIpAddrChange(id, key, reason), 0);
  EXPECT_EQ(last_event(sim)["verdict"], "success");
  EXPECT_EQ(nlohmann::json::parse(sim.control("/sim/host?name=home.example.net"))["address"], "127.0.0.1");
  // A wrong key is refused by the provider.
  EXPECT_EQ(api::MorvaneDdns_NotifyIpAddrChange(id, key + "x", reason), 300);
  testing::internal::GetCapturedStdout();
}

TEST_F(Requests, FailedBindLeavesTheRecordAndFailedNewAccountClearsIt) {
  testsupport::Simulator sim(dir_.path());
  use(sim.port());
  std::string reason;
  testing::internal::CaptureStdout();
  testsupport::store_registration("cid-old", "key-old", 1);
  EXPECT_EQ(update::MorvaneDdns_CreateAccount(1, "home.example.net", "nobody@example.org", "pw", reason), 111);
  EXPECT_EQ(record(), std::make_tuple(1, std::string("cid-old"), std::string("key-old")));

  sim.control("/sim/account?email=me@example.org&password=other");
  EXPECT_EQ(update::MorvaneDdns_CreateAccount(0, "home.example.net", "me@example.org", "pw", reason), 101);
  EXPECT_EQ(record(), std::make_tuple(0, std::string(), std::string()));

  // An unreachable provider leaves the record as it was.
  testsupport::store_registration("cid-old", "key-old", 0);
  sim.control("/sim/misbehave?mode=reset");
  EXPECT_EQ(update::MorvaneDdns_CreateAccount(0, "home.example.net", "me@example.org", "pw", reason), -1);
  EXPECT_EQ(record(), std::make_tuple(0, std::string("cid-old"), std::string("key-old")));
  testing::internal::GetCapturedStdout();
}

class RequestsInRealTime : public Requests {};  // seconds of real time

// The simulator's misbehaviours as the address update meets them.
TEST_F(RequestsInRealTime, SimulatorMisbehaviours) {
  testsupport::Simulator sim(dir_.path());
  use(sim.port());
  std::string reason;
  testing::internal::CaptureStdout();
  ASSERT_EQ(update::MorvaneDdns_CreateAccount(0, "home.example.net", "me@example.org", "pw", reason), 0);
  auto [should_exist, id, key] = record();
  struct Case {
    std::string query;
    int result;
  };
  const Case cases[] = {
      {"mode=no-status", -1}, {"mode=reset", -1},          {"mode=silence&seconds=5", -1},
      {"mode=big", 0},        {"mode=trickle&ms=10", 0},   {"mode=code&code=201", 201},
  };
  for (const auto& c : cases) {
    sim.control("/sim/misbehave?" + c.query);
    testing::internal::CaptureStderr();
    EXPECT_EQ(api::MorvaneDdns_NotifyIpAddrChange(id, key, reason), c.result) << c.query;
    const std::string errors = testing::internal::GetCapturedStderr();
    if (c.query.find("silence") != std::string::npos) {
      EXPECT_EQ(errors, "timeout\n");
    }
  }
  EXPECT_EQ(reason, "Forced failure 201");
  EXPECT_EQ(api::MorvaneDdns_NotifyIpAddrChange(id, key, reason), 0);  // the queue is empty again
  testing::internal::GetCapturedStdout();
}

// A success marker whose data yields no complete identity is an answer that
// cannot be used: nothing is stored and the request does not report success.
TEST_F(Requests, SuccessWithoutAnIdentityIsUnusable) {
  auto answer_for = [](const std::string& identity_text) {
    std::string plain = "0123456789abcdef" + identity_text;  // the first block is skipped by the reader
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    std::string data = api::base64Encode(api::MorvaneDdns_AesEncrypt(256, plain, 1));
    return "HTTP/1.1 200 OK\r\n\r\n{\"http_code\":200,\"status\":\"SUCCESS\",\"data\":\"" + data + "\"}";
  };
  struct Case {
    std::string identity;
    int result;
  };
  const Case cases[] = {
      {"{\"id\":\"cid-new\",\"key\":\"key-new\"}", 0},
      {"no object at all", api::kUnusableAnswer},
      {"{\"id\":\"cid-new\"}", api::kUnusableAnswer},
      {"{\"id\":\"cid-new\",\"key\":\"\"}", api::kUnusableAnswer},
      {"{\"id\":\"" + std::string(128, 'i') + "\",\"key\":\"k\"}", api::kUnusableAnswer},
      {"{\"id\":\"cid-new\",\"key\":\"" + std::string(64, 'k') + "\"}", api::kUnusableAnswer},
      // An id with a control character or a blank is malformed.
      {"{\"id\":\"cid new\",\"key\":\"key-new\"}", api::kUnusableAnswer},
      {"{\"id\":\"cid\tnew\",\"key\":\"key-new\"}", api::kUnusableAnswer},
      {"{\"id\":\"cid\x1b]0;x\x07\",\"key\":\"key-new\"}", api::kUnusableAnswer},
      {"{\"id\":\"cid\x7f\",\"key\":\"key-new\"}", api::kUnusableAnswer},
  };
  for (const auto& c : cases) {
    testsupport::store_registration("cid-old", "key-old", 1);
    LoopbackServer server(
        [&](int fd) {
          testsupport::read_http_request(fd);
          testsupport::send_all(fd, answer_for(c.identity));
        },
        1);
    use(server.port());
    std::string reason;
    testing::internal::CaptureStdout();
    EXPECT_EQ(update::MorvaneDdns_CreateAccount(1, "h.example.net", "u", "p", reason), c.result) << c.identity;
    testing::internal::GetCapturedStdout();
    auto [should_exist, id, key] = record();
    EXPECT_EQ(id, c.result == 0 ? "cid-new" : "cid-old") << c.identity;
  }
  // An object inside the first 16 bytes only is not found.
  testsupport::store_registration("cid-old", "key-old", 1);
  std::string plain = "{\"id\":\"a\",\"k\":1}";
  plain.resize(32, '\0');
  LoopbackServer server(
      [&](int fd) {
        testsupport::read_http_request(fd);
        testsupport::send_all(fd, "HTTP/1.1 200 OK\r\n\r\n{\"http_code\":200,\"status\":\"SUCCESS\",\"data\":\"" +
                                      api::base64Encode(api::MorvaneDdns_AesEncrypt(256, plain, 1)) + "\"}");
      },
      1);
  use(server.port());
  std::string reason;
  testing::internal::CaptureStdout();
  EXPECT_EQ(update::MorvaneDdns_CreateAccount(1, "h.example.net", "u", "p", reason), api::kUnusableAnswer);
  testing::internal::GetCapturedStdout();
}

// First use behind a front-end that adds brace headers and sends the answer
// chunked: the identity the provider issued is stored.
TEST_F(Requests, FirstUseBehindAFrontEndStoresTheIssuedIdentity) {
  std::string plain = "0123456789abcdef{\"id\":\"cid-front\",\"key\":\"key-front\"}";
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  const std::string object = "{\"http_code\":200,\"status\":\"SUCCESS\",\"data\":\"" +
                             api::base64Encode(api::MorvaneDdns_AesEncrypt(256, plain, 1)) + "\"}";
  std::string chunked;
  for (std::size_t at = 0; at < object.size(); at += 9) {
    const std::string piece = object.substr(at, 9);
    chunked += std::to_string(piece.size()) + "\r\n" + piece + "\r\n";
  }
  const std::string brace_headers =
      "Report-To: {\"group\":\"default\",\"max_age\":31536000,\"endpoints\":[{\"url\":\"https://r.example.net/\"}]}\r\n"
      "NEL: {\"report_to\":\"default\",\"max_age\":31536000}\r\n";
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\n" + brace_headers + "Content-Length: " + std::to_string(object.size()) + "\r\n\r\n" + object,
      "HTTP/1.1 200 OK\r\n" + brace_headers + "Transfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n",
  };
  for (const auto& answer : answers) {
    testsupport::store_registration("", "", 0);
    LoopbackServer server(
        [&](int fd) {
          testsupport::read_http_request(fd);
          testsupport::send_all(fd, answer);
        },
        1);
    use(server.port());
    std::string reason;
    testing::internal::CaptureStdout();
    EXPECT_EQ(update::MorvaneDdns_CreateAccount(0, "h.example.net", "u", "p", reason), 0) << answer;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(record(), std::make_tuple(1, std::string("cid-front"), std::string("key-front"))) << answer;
  }
}

}  // namespace

// The test's own allocation functions, on malloc and free as the default
// ones are, so that freed memory can be looked at before it goes.
namespace {
void look_at_freed(void* block) {
  if (!freed_watch.watching || block == nullptr) return;
  const std::size_t size = std::min(::malloc_usable_size(block), sizeof freed_watch.bytes - freed_watch.used);
  std::memcpy(freed_watch.bytes + freed_watch.used, block, size);
  freed_watch.used += size;
}
void* allocate(std::size_t size) {
  if (void* block = std::malloc(size != 0 ? size : 1); block != nullptr) return block;
  throw std::bad_alloc();
}
}  // namespace

// Out of line, each: valgrind replaces them all with its own (the test
// then skips), and must not meet an inlined new beside its delete.
[[gnu::noinline]] void* operator new(std::size_t size) { return allocate(size); }
[[gnu::noinline]] void* operator new[](std::size_t size) { return allocate(size); }
[[gnu::noinline]] void operator delete(void* block) noexcept {
  look_at_freed(block);
  std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block) noexcept {
  look_at_freed(block);
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
  look_at_freed(block);
  std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept {
  look_at_freed(block);
  std::free(block);
}
