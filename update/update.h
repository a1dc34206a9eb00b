// The update engine: one update cycle, which chooses the request that fits
// the stored identity, runs it, and reports the outcome to the web
// interface, the log and the bus. The outcome table here is the only place
// where provider error codes get their meaning; what the engine keeps in
// the configuration store is in store/registration.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace update {

// Set by a cycle that went through first-time account creation and left set
// by its success: the poll loop then runs one more cycle a second later.
extern unsigned char createAccountFlag;

// The account creation's result when the provider issued an identity that
// the configuration store could not keep: a fault of this router, reported
// with the generic outcome and a reason that says so, never as an
// unreachable provider. Below -1, as no provider code is.
inline constexpr int kIdentityNotStored = -2;
inline constexpr const char* kIdentityNotStoredReason =
    "the router's configuration store could not keep the client identity";

// One account creation: the device identity read from the store, the
// request, and the identity the provider issues stored. Result as the
// request's (api/requests.h), or kIdentityNotStored.
int MorvaneDdns_CreateAccount(int should_exist, const std::string& host, const std::string& user,
                              const std::string& password, std::string& reason);

// 0 when the outcome is success, 2 otherwise.
int MorvaneDdns_Update(const std::string& provider, const std::string& host, const std::string& user,
                       const std::string& password);

// Which failures a row of the outcome table is for.
enum class OutcomeFor : std::uint8_t {
  kResult,           // its result (and flag, when it names one)
  kAnyOtherResult,   // a request result that no kResult row has
  kAccountCreation,  // every failure of first-time account creation
};

// One row of the failure outcomes. errid2 < 0: the second error-id file is
// not written. A text or debug line with "%s" takes the reason text; most
// debug lines are their text with a full stop, and are not kept twice.
// The numbers are as narrow as the rows' values (the provider's codes that
// the table names are below 1,000).
struct FailureOutcome {
  OutcomeFor used_for;
  std::int16_t result;       // kResult rows: the request's result this row is for
  std::int8_t should_exist;  // -1: any; 0 or 1: only for that flag
  std::int8_t errid;
  std::int8_t errid2;
  const char* text;   // nullptr: the maximum-hostnames text
  const char* debug;  // nullptr: the text and "."
  const char* error_class;
};
static_assert(sizeof(FailureOutcome) == 8 + 3 * sizeof(const char*));

// Every row of the table.
std::span<const FailureOutcome> failure_outcomes();

// The row for a request result (not for branch-3 account creation).
const FailureOutcome& failure_outcome_for(int result, int should_exist);

// The maximum-hostnames text, built with the login_url setting; plain: its
// words without the markup, the link's address after its text.
std::string maximum_hostnames_text(bool plain = false);

// ---- The outcome in words, for the log and dorvixctl status ------------------

// The outcome text as words: tags dropped, a link's address kept after its
// text, the few entities the texts use decoded.
std::string plain_text(const std::string& html);

// What to do about a failure of that row, as the daemon's warning and
// dorvixctl status say it; a ban's names the login_url setting's page.
std::string failure_hint(const FailureOutcome& row);

// The reason of a first use that failed without the provider's text: no
// answer came (no connection, no status line, a front-end's 502, 503 or 504
// page), or one came that could not be used. The second is also the
// warning's hint when an update's answer could not be used.
inline constexpr const char* kUnreachableReason = "the provider could not be reached";
inline constexpr const char* kUnusableAnswerReason = "the provider's answer could not be used";

}  // namespace update
