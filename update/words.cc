// The outcome in words for people: the outcome text without its markup,
// and what to do about a failure. The daemon's warning after a failed
// cycle and dorvixctl status say the same.
#include <cstddef>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "update/update.h"

namespace update {

namespace {

#if MRVN_STAND_IN_STORE
constexpr char kLoginHint[] =
    "the provider refused the login: check the host name, e-mail and password (dorvixctl set-login)";
#else
// On a platform's store dorvixctl sets nothing (store/administration.h).
constexpr char kLoginHint[] =
    "the provider refused the login: check the host name, e-mail and password (the router's own interface sets "
    "them)";
#endif

}  // namespace

std::string plain_text(const std::string& html) {
  const std::string_view text = html;
  std::string out;
  std::string_view link;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '<') {
      const std::size_t close = text.find('>', at);
      if (close == std::string_view::npos) break;  // an unclosed tag: the rest is markup
      const std::string_view tag = text.substr(at + 1, close - at - 1);
      if (tag.substr(0, 2) == "a ") {
        const std::size_t href = tag.find("href=\"");
        const std::size_t end = href == std::string_view::npos ? href : tag.find('"', href + 6);
        link = end == std::string_view::npos ? std::string_view() : tag.substr(href + 6, end - href - 6);
      } else if (tag == "/a" && !link.empty()) {
        out.append(" (").append(link).append(")");
        link = {};
      }
      at = close + 1;
      continue;
    }
    // The few entities the texts may hold, each followed by its character.
    static constexpr std::string_view kEntities[] = {"&amp;&", "&lt;<", "&gt;>", "&quot;\"", "&#39;'"};
    std::size_t taken = 0;
    for (const std::string_view entity : kEntities) {
      const std::string_view name = entity.substr(0, entity.size() - 1);
      if (text.substr(at, name.size()) == name) {
        out += entity.back();
        taken = name.size();
        break;
      }
    }
    if (taken == 0) out += text[at++];
    else at += taken;
  }
  return out;
}

std::string failure_hint(const FailureOutcome& row) {
  // Only the provider lifts a ban or says why it was made, on the account
  // page that the host-limit text links to as well.
  if (row.used_for == OutcomeFor::kResult && row.result == 200) {
    const std::string& page = settings::current.login_url;
    return "the provider banned this account: log in to its account page (" +
           (page.empty() ? std::string("the settings' login_url") : page) + ") to see why and what to do";
  }
  if (row.used_for == OutcomeFor::kAccountCreation)
    return "first use failed: the reason is the provider's, or says why it gave none (dorvixctl check)";
  const std::string_view error_class = row.error_class;
  if (error_class == "DNS_ERROR") return "the provider was not reached: check the WAN link and api_host (dorvixctl check)";
  if (error_class == "AUTHENTICATION_ERROR") return kLoginHint;
  return "the provider refused the account or the request: the text says why";
}

}  // namespace update
