// The update cycle and its outcome table: a cycle runs one request (two
// when a taken e-mail or host name turns account creation into a bind) and
// reports what came of it; the table gives each failure its texts, error
// numbers and class.
#include "update/update.h"

#include <array>
#include <cstring>

#include "api/envelope.h"
#include "api/requests.h"
#include "common/log.h"
#include "common/secret.h"
#include "report/report.h"
#include "settings/settings.h"
#include "store/registration.h"

namespace update {

unsigned char createAccountFlag = 0;

namespace {

constexpr int kAnyResult = 0, kAnyFlag = -1, kNotWritten = -1;
constexpr std::size_t kOutcomeTextLimit = 511;
constexpr const char* kGenericText = "Unable to complete the job, reason: %s";

constexpr std::array<FailureOutcome, 11> kFailureOutcomes{{
    {OutcomeFor::kResult, -1, kAnyFlag, 12, 2,
     "Unable to reach the DDNS server, please check your Internet connection or try again later",
     "Unable to reach the DDNS server.", "DNS_ERROR"},
    {OutcomeFor::kResult, 100, kAnyFlag, 5, 3, "The specified hostname is not a valid DNS name",
     nullptr, "AUTHENTICATION_ERROR"},
    {OutcomeFor::kResult, 101, 1, 4, 6, "Account authentication failed", nullptr,
     "AUTHENTICATION_ERROR"},
    {OutcomeFor::kResult, 101, 0, 4, 5, "The email has already been registered with a different password",
     nullptr, "AUTHENTICATION_ERROR"},
    {OutcomeFor::kResult, 111, kAnyFlag, 14, 4, "The email/account specified does not exist",
     nullptr, "AUTHENTICATION_ERROR"},
    {OutcomeFor::kResult, 113, kAnyFlag, 5, 7, "The specified hostname is not available",
     nullptr, "AUTHENTICATION_ERROR"},
    {OutcomeFor::kResult, 115, kAnyFlag, 4, 8, nullptr, "Authentication failure.", "AUTHENTICATION_ERROR"},
    {OutcomeFor::kResult, 200, kAnyFlag, 17, 10, "The email/account specified is banned by Morvane",
     nullptr, "MISCONFIGURATION_ERROR"},
    {OutcomeFor::kResult, 201, kAnyFlag, 16, 11,
     "The email/account specified is pending on activation, please try again in 30 seconds",
     nullptr,
     "MISCONFIGURATION_ERROR"},
    {OutcomeFor::kAnyOtherResult, kAnyResult, kAnyFlag, 18, 9, kGenericText, nullptr,
     "MISCONFIGURATION_ERROR"},
    {OutcomeFor::kAccountCreation, kAnyResult, kAnyFlag, 18, kNotWritten, kGenericText, nullptr,
     "MISCONFIGURATION_ERROR"},
}};

// The row used for a kind of failure that no result names.
constexpr const FailureOutcome& row_used_for(OutcomeFor use) {
  for (const FailureOutcome& row : kFailureOutcomes)
    if (row.used_for == use) return row;
  return kFailureOutcomes.front();  // never: the checks below hold
}
static_assert(row_used_for(OutcomeFor::kAnyOtherResult).used_for == OutcomeFor::kAnyOtherResult);
static_assert(row_used_for(OutcomeFor::kAccountCreation).used_for == OutcomeFor::kAccountCreation);

// Fills the reason text into a row's "%s", if it has one.
std::string fill(const char* pattern, const std::string& reason) {
  const char* at = std::strstr(pattern, "%s");
  if (at == nullptr) return pattern;
  return std::string(pattern, at).append(reason).append(at + 2);
}

// The status files are a set, read one by one: the outcome text, which the
// web interface shows, is written last, so that a cycle cut short between
// files never leaves a success text without its number and date. Then the
// cycle's log record and bus pairs. Without errid2 (kNotWritten) or a date
// (nullptr), their files are left as they are.
void write_outcome(std::int8_t errid, std::int8_t errid2, const std::string* date, const std::string& provider,
                   const std::string& text, const char* status, const char* error_class, const std::string& host) {
  report::MorvaneDdns_ErrIdUpdate(errid);
  if (errid2 != kNotWritten) report::MorvaneDdns_ErrIdUpdate_2(errid2);
  if (date != nullptr) report::MorvaneDdns_DateUpdate(*date);
  report::MorvaneDdns_ResponseUpdate(provider, text);
  report::update_status_error(status, error_class, host);
}

void report_success(const std::string& provider, const std::string& host) {
  const std::string date = report::MorvaneDdns_GetSystemDate();
  common::show_message("Updated successfully.");
  write_outcome(2, kNotWritten, &date, provider, host + " updated successfully at " + date + ".", "Updated",
                "NO_ERROR", host);
}

// dated: the cycle did not reach the provider, and the date file says when.
void report_failure(const FailureOutcome& row, bool dated, const std::string& hint, const std::string& provider,
                    const std::string& host, const std::string& reason) {
  std::string text = row.text != nullptr ? fill(row.text, reason) : maximum_hostnames_text();
  if (text.size() > kOutcomeTextLimit) text.resize(kOutcomeTextLimit);
  const std::string debug = row.debug != nullptr ? fill(row.debug, reason) : fill(row.text, reason) + ".";
  common::show_message("%s", debug.c_str());
  // The date file holds the last success or the last cycle that did not
  // reach the server; provider failures leave it alone.
  const std::string date = dated ? report::MorvaneDdns_GetSystemDate() : "";
  write_outcome(row.errid, row.errid2, dated ? &date : nullptr, provider, text, "Error", row.error_class, host);
  // The journal and the system log see why, not only "registration failure,".
  // Only the host-limit text holds markup; its words are made without it.
  if (row.text == nullptr) text = maximum_hostnames_text(true);
  common::log_warning("the update failed: %s (%s): %s", text.c_str(), row.error_class, hint.c_str());
}

}  // namespace

std::span<const FailureOutcome> failure_outcomes() { return kFailureOutcomes; }

const FailureOutcome& failure_outcome_for(int result, int should_exist) {
  for (const FailureOutcome& row : kFailureOutcomes) {
    if (row.used_for == OutcomeFor::kResult && row.result == result &&
        (row.should_exist == kAnyFlag || row.should_exist == should_exist))
      return row;
  }
  return row_used_for(OutcomeFor::kAnyOtherResult);
}

namespace {
constexpr const char* kMaximumHostnamesStart =
    "You have reached the maximum number of hostnames that you can create for this account, you can ";
constexpr const char* kMaximumHostnamesEnd =
    " to login to your account to upgrade your account or to remove an unwanted hostname";
}  // namespace

std::string maximum_hostnames_text(bool plain) {
  const std::string& url = settings::current.login_url;
  std::string text = kMaximumHostnamesStart;
  if (plain)
    text.append("click here (").append(url).append(")");
  else
    text.append("<a href=\"")
        .append(url)
        .append("\" target=\"_blank\" style=\"color: rgb(255,000,000);text-decoration:underline\">click here</a>");
  text.append(kMaximumHostnamesEnd);
  return text;
}

int MorvaneDdns_CreateAccount(int should_exist, const std::string& host, const std::string& user,
                              const std::string& password, std::string& reason) {
  const api::Device device{store::read_firmware_version(), store::read_serial_number(),
                           store::MorvaneDdns_GetWanMac()};
  std::string id, key;
  const int result = api::create_account(should_exist, host, user, password, device, reason, id, key);
  if (!id.empty()) {
    // An identity that cannot be kept is not a success: reporting one would
    // make every following cycle create the account anew.
    if (store::MorvaneDdns_SetClientInfo(1, id, key) != 0) {
      common::log_warnx("cannot store the client identity");
      reason = kIdentityNotStoredReason;
      return kIdentityNotStored;
    }
    return 0;
  }
  // A refused new account leaves no stale identity behind; an answer that
  // refused nothing leaves the store as it is.
  if (should_exist == 0 && result != -1 && result != api::kUnusableAnswer) store::MorvaneDdns_SetClientInfo(0, "", "");
  return result;
}

int MorvaneDdns_Update(const std::string& provider, const std::string& host, const std::string& user,
                       const std::string& password) {
  std::string reason;
  api::MorvaneDdns_RandomIV();
  int should_exist = 1;
  std::string id;
  common::SecretText client_key;
  std::string& key = client_key.text;
  if (store::MorvaneDdns_GetClientInfo(should_exist, id, key) != 0) {
    common::show_message("Failed to get Morvane DDNS client info");
    return 2;
  }

  int result;
  if (!id.empty() && !key.empty()) {
    result = api::MorvaneDdns_NotifyIpAddrChange(id, key, reason);
    common::show_message("execute MorvaneDdns_NotifyIpAddrChange ...\n");
  } else if (should_exist != 0) {
    result = MorvaneDdns_CreateAccount(1, host, user, password, reason);
    common::show_message("execute MorvaneDdns_CreateAccount account existence ...\n");
  } else {
    result = MorvaneDdns_CreateAccount(0, host, user, password, reason);
    // E-mail or host name already taken: bind to the existing account
    // instead, with the same vector and the same reason text.
    if (result == 110 || result == 113) result = MorvaneDdns_CreateAccount(1, host, user, password, reason);
    createAccountFlag = 1;
    common::show_message("execute MorvaneDdns_CreateAccount no account existence ...\n");
  }

  // An answer that could not be used has the outcome of -1, the result the
  // provider's API gives it, but it did reach the provider: it is not dated
  // as a cycle that did not, and it is said for what it is.
  const bool unusable = result == api::kUnusableAnswer;
  if (unusable) result = -1;
  if (result == 0) {
    report_success(provider, host);
  } else {
    const bool first_use = createAccountFlag != 0;
    createAccountFlag = 0;
    // A first use that got no provider text says why rather than nothing.
    if (first_use && result == -1 && reason.empty()) reason = unusable ? kUnusableAnswerReason : kUnreachableReason;
    const FailureOutcome& row =
        first_use ? row_used_for(OutcomeFor::kAccountCreation) : failure_outcome_for(result, should_exist);
    const std::string hint = unusable && !first_use ? std::string(kUnusableAnswerReason) : failure_hint(row);
    report_failure(row, result == -1 && !unusable, hint, provider, host, reason);
  }
  report::send_commandline_notification(report::notif_name_value, 3);
  return result == 0 ? 0 : 2;
}

}  // namespace update
