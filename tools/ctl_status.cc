// dorvixctl status: the last outcome from the status files the daemon leaves
// for the web interface, the stored identity's presence and whether a daemon
// holds the store. This is where the reason of a failure is seen.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/admin.h"
#include "store/objects.h"
#include "store/stand_in.h"
#include "tools/ctl.h"
#include "store/registration.h"
#include "update/update.h"

namespace ctl {

namespace {

// More than the longest outcome text with its newline.
constexpr std::size_t kStatusFileLimit = 1024;

// With neither member filled, the file does not exist. A text that is set but empty is an empty
// file, which is a different answer from a missing one.
struct Status {
  std::optional<std::string> text;
  std::string problem;  // why a present file was not read
};

// A status file as the daemon leaves it: a regular file of the daemon's
// user (or root), never followed through a link, read up to the limit.
Status read_status_file(const std::string& path, uid_t daemon_user) {
  Status status;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type is checked after
  // the open, on the descriptor, so the file checked is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is normal before the first update and is not reported as a problem.
    if (errno != ENOENT) status.problem = path + ": " + std::strerror(errno);
    return status;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    status.problem = path + ": not a regular file; ignored";
  } else if (info.st_uid != 0 && info.st_uid != daemon_user) {
    status.problem = path + ": belongs to user id " + std::to_string(info.st_uid) + ", not the daemon's; ignored";
  } else {
    std::string text(kStatusFileLimit, '\0');
    std::size_t have = 0;
    // A read may return less than asked, so it goes on until the end of the file or a full buffer;
    // what lies past the limit is dropped without a word.
    for (ssize_t n; have < text.size() && (n = ::read(fd, text.data() + have, text.size() - have)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    // One newline goes, no more. number() accepts nothing after the digits, so "2\n" would
    // otherwise not count as 2.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    status.text = text;
  }
  ::close(fd);
  return status;
}

// The whole text must be one decimal number from -128 to 127: "2" gives 2, while "2x", "200" and
// an empty text give no value.
std::optional<int> number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  // strtol tells of an overflow through errno and does not clear it on success, so an old error
  // would spoil a good number.
  errno = 0;
  const long value = std::strtol(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < -128 || value > 127) return std::nullopt;
  return static_cast<int>(value);
}

// The failure row that wrote these numbers. The second number is only
// written by some outcomes and otherwise keeps an older value, so a pair
// that no row writes means the row that leaves it alone.
const update::FailureOutcome* row_for(int errid, std::optional<int> errid2) {
  // Three ranks of match: the exact pair returns at once, then comes the first row that leaves the
  // second number alone (errid2 below 0), then the first row with the same errid. If the rows for
  // one errid had details 1 and -1 and the file said 3, the -1 row would be taken. Null means that
  // no row has this errid.
  const update::FailureOutcome* first = nullptr;
  const update::FailureOutcome* unwritten = nullptr;
  for (const auto& row : update::failure_outcomes()) {
    if (row.errid != errid) continue;
    if (errid2 && row.errid2 == *errid2) return &row;
    if (row.errid2 < 0 && unwritten == nullptr) unwritten = &row;
    if (first == nullptr) first = &row;
  }
  return unwritten != nullptr ? unwritten : first;
}

const char* hint_for(const std::string& error_class) {
  if (error_class == "DNS_ERROR") return "the provider was not reached: check the WAN link and api_host (dorvixctl check)";
  if (error_class == "AUTHENTICATION_ERROR")
    return "the provider refused the login: check the host name, e-mail and password (dorvixctl set-login)";
  return "the provider refused the account or the request: the text says why";
}

}  // namespace

std::string plain_text(const std::string& html) {
  std::string out, link;
  for (std::size_t at = 0; at < html.size();) {
    if (html[at] == '<') {
      const std::size_t close = html.find('>', at);
      if (close == std::string::npos) break;  // an unclosed tag: the rest is markup
      const std::string tag = html.substr(at + 1, close - at - 1);
      if (tag.rfind("a ", 0) == 0) {
        const std::size_t href = tag.find("href=\"");
        const std::size_t end = href == std::string::npos ? href : tag.find('"', href + 6);
        link = end == std::string::npos ? "" : tag.substr(href + 6, end - href - 6);
      } else if (tag == "/a" && !link.empty()) {
        out += " (" + link + ")";
        link.clear();
      }
      at = close + 1;
      continue;
    }
    static const std::pair<const char*, char> kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'},
                                                             {"&quot;", '"'}, {"&#39;", '\''}};
    bool decoded = false;
    for (const auto& [entity, character] : kEntities) {
      if (html.compare(at, std::strlen(entity), entity) == 0) {
        out += character;
        at += std::strlen(entity);
        decoded = true;
        break;
      }
    }
    if (!decoded) out += html[at++];
  }
  return out;
}

StatusFiles read_status_files(const std::string& directory) {
  struct stat store {};
  const uid_t daemon_user = ::stat(store::store_path().c_str(), &store) == 0 ? store.st_uid : 0;
  StatusFiles files;
  const std::pair<const char*, std::optional<std::string>*> kFiles[] = {{"ddns.log.morvane", &files.outcome},
                                                                       {"ddns.date", &files.date},
                                                                       {"ddns.errid", &files.errid},
                                                                       {"mrvnddns.errid", &files.errid2}};
  for (const auto& [name, slot] : kFiles) {
    Status status = read_status_file(directory + "/" + name, daemon_user);
    if (!status.problem.empty()) print_error(status.problem);
    *slot = status.text;
  }
  return files;
}

std::vector<std::string> unreplaceable_status_files(const std::string& directory) {
  struct stat store {}, dir {};
  // Root can replace any file, so a store owned by root has nothing to report; without a store the
  // daemon's user is not known.
  if (::stat(store::store_path().c_str(), &store) != 0 || store.st_uid == 0) return {};
  // Outside a sticky directory (or in one of its own) the user replaces any
  // file it can write beside.
  if (::stat(directory.c_str(), &dir) != 0 || (dir.st_mode & S_ISVTX) == 0 || dir.st_uid == store.st_uid) return {};
  const passwd* user = ::getpwuid(store.st_uid);
  const std::string name = user != nullptr ? user->pw_name : "user id " + std::to_string(store.st_uid);
  std::vector<std::string> lines;
  for (const char* file : {"ddns.log.morvane", "ddns.date", "ddns.errid", "mrvnddns.errid"}) {
    const std::string path = directory + "/" + file;
    struct stat info {};
    // lstat, because a rename replaces a link itself and not its target. A missing file stands in
    // nobody's way.
    if (::lstat(path.c_str(), &info) != 0 || info.st_uid == store.st_uid) continue;
    const std::string owner = info.st_uid == 0 ? "root" : "user id " + std::to_string(info.st_uid);
    lines.push_back(path + " belongs to " + owner + ", so the daemon (" + name +
                    ") cannot replace it and every update says \"cannot replace the status files\": remove it as "
                    "root (rm -f " + path + "); the daemon writes it anew at its next update");
  }
  return lines;
}

std::vector<std::string> describe_outcome(const StatusFiles& files) {
  std::vector<std::string> lines;
  const std::optional<int> errid = number(files.errid);
  const std::string text = files.outcome ? plain_text(*files.outcome) : "";
  if (!errid) {
    lines.push_back(files.errid && !files.errid->empty() ? "last outcome: unreadable outcome number \"" +
                                                              files.errid->substr(0, 8) + "\""
                                                        : "last outcome: none yet (no update has reached an outcome)");
  } else if (*errid == 2) {
    lines.push_back("last outcome: success: " + text);
  } else if (const update::FailureOutcome* row = row_for(*errid, number(files.errid2)); row == nullptr) {
    lines.push_back("last outcome: failure with the unknown outcome number " + std::to_string(*errid) + ": " + text);
  } else {
    lines.push_back("last outcome: failure: " + text);
    std::string numbers = "outcome number " + std::to_string(row->errid);
    if (row->errid2 >= 0) numbers += ", detail " + std::to_string(row->errid2);
    else numbers += ", in a first-time account creation";
    // A first use that failed reports the provider's reason, or none when
    // the provider was not reached: the same outcome numbers either way.
    lines.push_back("error class: " + std::string(row->error_class) + " (" + numbers + "): " +
                    (row->errid2 >= 0 ? hint_for(row->error_class)
                                      : "the reason is the provider's; none usually means the provider was not "
                                        "reached (dorvixctl check)"));
  }
  if (files.date && !files.date->empty())
    lines.push_back("last success or unreachable provider: " + *files.date);
  return lines;
}

int status(const std::string& directory) {
  const StatusFiles files = read_status_files(directory);
  for (const std::string& line : describe_outcome(files)) print_line(line);
  for (const std::string& line : unreplaceable_status_files(directory)) print_line("stale status file: " + line);

  int result = 0;
  const std::string store = store::store_path();
  if (const std::optional<store::ClientRecord> record = store::load_client_record()) {
    if (!record->id.empty() && !record->key.empty())
      print_line("client identity: stored (id " + record->id + ", key set)");
    else
      print_line(std::string("client identity: none yet; first use ") +
                 (record->should_exist != 0 ? "binds the existing account" : "creates the account"));
  } else if (struct stat info {}; ::stat(store.c_str(), &info) != 0) {
    print_line("client identity: unknown");
    print_error("cannot read the store " + store + ": " + std::strerror(errno));
    result = kStoreError;
  } else {
    const std::string path = store::object_path(store::kRegisterName);
    if (object_missing(store::kRegisterName)) {
      print_line("client identity: none, and no registration object (" + path + "): dorvixctl set-login creates it");
    } else {
      print_line("client identity: unknown");
      print_error("cannot read the registration object " + path + ": " +
                  store::read_failure(store::kRegisterName, store::kRegisterSize));
      result = kStoreError;
    }
  }

  const int held = store::store_lock_held();
  if (held > 0)
    print_line("daemon: running on " + store);
  else if (held == 0)
    print_line("daemon: not running on " + store);
  else
    print_line("daemon: unknown (" + store + ": " + std::strerror(-held) + ")");
  // Nothing has happened and nothing runs: the daemon ended at its start, or
  // was never started. Where to look next.
  if (held == 0 && (!files.errid || files.errid->empty()))
    print_line("no outcome and no daemon: dorvixctl check says whether the daemon would run, and "
               "systemctl status mrvnddns (or the system log) why it stopped");
  return result;
}

}  // namespace ctl
