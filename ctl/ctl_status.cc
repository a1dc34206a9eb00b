// dorvixctl status: the last outcome from the status files the daemon leaves
// for the web interface, what the daemon does now from its state file, the
// stored identity's presence and whether a daemon runs. This is where the
// reason of a failure is seen, and where a give-up shows.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "ctl/ctl.h"
#include "report/report.h"
#include "settings/settings.h"
#include "store/admin.h"
#include "store/administration.h"
#include "store/dorvix.h"
#include "store/objects.h"
#include "store/path.h"
#include "store/registration.h"
#include "update/update.h"

namespace ctl {

namespace {

// More than the longest outcome text with its newline, and the state file.
constexpr std::size_t kStatusFileLimit = 1024;

// At most one of the two members is filled. A missing file leaves both empty, a refused one sets
// only problem, and an empty file gives a text that is present but "", which callers tell apart
// from a missing one.
struct Status {
  std::optional<std::string> text;
  std::string problem;  // why a present file was not read
};

// A status file as the daemon leaves it: a regular file of the daemon's
// user (or root), never followed through a link, read up to the limit.
Status read_status_file(const std::string& path, uid_t daemon_user) {
  Status status;
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG test
  // below then refuses it. A symbolic link fails here through O_NOFOLLOW, so it ends up in problem
  // with the system's error text.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is the normal case before the first update, so it is not reported as a
    // problem.
    if (errno != ENOENT) status.problem = path + ": " + std::strerror(errno);
    return status;
  }
  struct stat info {};
  // The checks use the open descriptor, not the path, so the file that is judged is the same one
  // that is read, even if the name is replaced in between.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    status.problem = path + ": not a regular file; ignored";
  } else if (info.st_uid != 0 && info.st_uid != daemon_user) {
    status.problem = path + ": belongs to user id " + std::to_string(info.st_uid) + ", not the daemon's; ignored";
  } else {
    std::string text(kStatusFileLimit, '\0');
    std::size_t have = 0;
    // A read may return less than asked for, so the loop goes on until end of file or a full
    // buffer. An interrupted read leaves have unchanged and is simply tried again.
    for (ssize_t n; have < text.size() && (n = ::read(fd, text.data() + have, text.size() - have)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      have += static_cast<std::size_t>(n);
    }
    // Cuts off the unused zero bytes of the buffer; otherwise the newline test below would look at
    // padding instead of the last byte read.
    text.resize(have);
    // Drops one trailing newline at most. The empty test must come first, because back() on an
    // empty string is undefined.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    status.text = text;
  }
  ::close(fd);
  return status;
}

// The daemon's user: the store's owner (root's store: root).
uid_t daemon_user() {
  struct stat store {};
  // When the store cannot be examined the answer is root, so that read_status_file then accepts
  // files of root's only.
  return ::stat(store::store_path().c_str(), &store) == 0 ? store.st_uid : 0;
}

// Reads a whole decimal number from -128 to 127, and gives no value for missing, empty, partly
// numeric or larger text: "2" gives 2, while "2x" and "128" give nothing. Callers look at the text
// itself to tell an unreadable number from a missing one.
std::optional<int> number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise make a good number look bad.
  errno = 0;
  const long value = std::strtol(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < -128 || value > 127) return std::nullopt;
  return static_cast<int>(value);
}

// The failure row that wrote these numbers. The second number is only
// written by some outcomes and otherwise keeps an older value, so a pair
// that no row writes means the row that leaves it alone.
const update::FailureOutcome* row_for(int errid, std::optional<int> errid2) {
  // One pass keeps two fallbacks while it looks for the exact pair: the first row of this errid
  // with a negative errid2, and the first row of this errid at all. With rows (7, 1) and (7, -1),
  // the pair 7 and 1 gives the first row, and 7 and 4 gives the second. The result is null only
  // when no row has the errid.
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

// A time of day, with the date when it is not today's.
std::string local_time(long long when, long long at) {
  const std::time_t then = static_cast<std::time_t>(when), now = static_cast<std::time_t>(at);
  std::tm local{}, today{};
  if (::localtime_r(&then, &local) == nullptr || ::localtime_r(&now, &today) == nullptr) return "?";
  char text[32];
  // The day of the year alone would take the same date of another year for today, so the year is
  // compared as well.
  const bool same_day = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday;
  std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The daemon that wrote the state file, as far as /proc tells anyone: a
// running mrvnddns with its pid that started when the file says. The pid
// alone could be any user's process of that name that came after it; a
// file of an older daemon, which names no start, is then none.
bool is_running_daemon(const report::DaemonState& state) {
  const long long pid = state.pid;
  // kill() takes zero and negative numbers as process groups, so only a positive pid may reach it.
  // The upper bound keeps the cast to pid_t from changing the value.
  if (pid <= 0 || pid > 0x3fffffff || state.started <= 0) return false;
  // Signal 0 delivers nothing and only asks whether the process exists. EPERM also means that it
  // exists, under another user, which is usual when an ordinary user asks about the daemon.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char comm[32] = {};
  // Reads one byte less than the buffer holds, so that the zeroed last byte still ends the string.
  const ssize_t n = ::read(fd, comm, sizeof comm - 1);
  ::close(fd);
  // The nine compared bytes include the newline that ends comm, so a longer name that merely
  // begins with mrvnddns does not match.
  return n > 0 && std::strncmp(comm, "mrvnddns\n", 9) == 0 && report::process_start_time(pid) == state.started;
}

// Why the unit does not run, as systemd tells it; "" where it cannot.
std::string why_the_unit_stopped() {
  auto unit = unit_properties({"LoadState", "ActiveState", "SubState", "Result", "ExecMainCode", "ExecMainStatus"});
  if (unit.empty() || unit["LoadState"] != "loaded") return "";
  const std::string& active = unit["ActiveState"];
  const std::string& result = unit["Result"];
  const std::string& status = unit["ExecMainStatus"];
  // The order of these tests matters: the specific reasons come before the general states. A unit
  // with ActiveState failed, Result exit-code and ExecMainStatus 1 gets the text about its start,
  // not the plain "the unit failed" further down. Likewise auto-restart must be tested before the
  // general "activating".
  if (active == "activating" && unit["SubState"] == "auto-restart")
    return "systemd starts it again shortly, after a failure (" + result + "): journalctl -u mrvnddns says why";
  if (active == "activating") return "systemd is starting it";
  if (result == "start-limit-hit")
    return "systemd gave up starting it (\"Start request repeated too quickly\"): journalctl -u mrvnddns says why; "
           "mend that, then systemctl reset-failed mrvnddns; systemctl start mrvnddns";
  if (result == "exit-code" && status == "1")
    return "it ended with status 1 at its start (its settings, or a store another daemon holds): "
           "journalctl -u mrvnddns -p err says which";
  if (result == "exit-code") return "it ended with status " + status + ": journalctl -u mrvnddns says why";
  // For these two results ExecMainStatus holds the signal's number instead of an exit status, so a
  // value of 9 reads "killed by signal 9".
  if (result == "signal" || result == "core-dump")
    return "it was killed by signal " + status + ": journalctl -u mrvnddns says more";
  if (active == "inactive") return "stopped (systemctl start mrvnddns starts it)";
  if (active == "failed") return "the unit failed (" + result + "): journalctl -u mrvnddns says why";
  // Any other state, such as a unit that systemd holds to be active, explains nothing here; the
  // empty answer makes why_not_running turn to the state file.
  return "";
}

// Why no daemon runs: the service manager's word, or the last daemon's
// state file.
std::string why_not_running(const std::optional<report::DaemonState>& state) {
  if (std::string unit = why_the_unit_stopped(); !unit.empty()) return unit;
  if (!state) return "no daemon has left a state here since the system started";
  // A state file that still says anything other than "stopped" was left by a daemon that did not
  // record its end, hence the different text below.
  if (state->now == "stopped") return "it was stopped";
  return "it ended without a stop (killed, or it crashed); the system log may say why";
}

std::string tries_text(int tries) { return std::to_string(tries) + (tries == 1 ? " try" : " tries"); }

// The same words for what "now" says, in text and in JSON.
void append_number(std::string& out, const char* key, std::optional<long long> value) {
  // The comma is written first, so a member must already stand in the object before this is
  // called. The key goes in without escaping and has to be a plain word; a missing value becomes
  // null.
  out += std::string(",\"") + key + "\":" + (value ? std::to_string(*value) : "null");
}
// Only a missing value becomes null here; a present but empty text is written as "".
void append_text(std::string& out, const char* key, const std::optional<std::string>& value) {
  out += std::string(",\"") + key + "\":" + (value ? json_string(*value) : "null");
}

}  // namespace

StatusFiles read_status_files(const std::string& directory) {
  const uid_t user = daemon_user();
  StatusFiles files;
  // The slots follow the order of kStatusFileNames, since the loop pairs them by index. A name
  // that is added or moved there needs the same change here and in the slots of the JSON output in
  // status().
  std::optional<std::string>* slots[] = {&files.outcome, &files.date, &files.errid, &files.errid2};
  for (std::size_t i = 0; i < kStatusFileNames.size(); ++i) {
    Status status = read_status_file(directory + "/" + kStatusFileNames[i], user);
    files.problems[i] = status.problem;
    *slots[i] = status.text;
  }
  return files;
}

std::vector<std::string> unreplaceable_status_files(const std::string& directory) {
  struct stat store {}, dir {};
  // A daemon that runs as root can replace a file of any owner, so there is nothing to list, nor
  // when the store's owner cannot be found out.
  if (::stat(store::store_path().c_str(), &store) != 0 || store.st_uid == 0) return {};
  // Outside a sticky directory (or in one of its own) the user replaces any
  // file it can write beside.
  if (::stat(directory.c_str(), &dir) != 0 || (dir.st_mode & S_ISVTX) == 0 || dir.st_uid == store.st_uid) return {};
  // The owner may have no passwd entry, for instance after the account was removed; the number
  // then stands in for the name.
  const passwd* user = ::getpwuid(store.st_uid);
  const std::string name = user != nullptr ? user->pw_name : "user id " + std::to_string(store.st_uid);
  std::vector<std::string> lines;
  for (const char* file : {"ddns.log.morvane", "ddns.date", "ddns.errid", "mrvnddns.errid"}) {
    const std::string path = directory + "/" + file;
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link is judged by its own owner and not its
    // target's. That owner is what counts for replacing an entry in a sticky directory.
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
  // The outcome number decides the wording: 2 is success, other readable numbers are looked up
  // with row_for, and without a readable number the lines say whether the file held something
  // unreadable or nothing at all.
  const std::optional<int> errid = number(files.errid);
  const std::string text = files.outcome ? update::plain_text(*files.outcome) : "";
  if (!errid) {
    // Only the first eight characters are quoted, which keeps a file with foreign content from
    // filling the line.
    lines.push_back(files.errid && !files.errid->empty() ? "last outcome: unreadable outcome number \"" +
                                                              files.errid->substr(0, 8) + "\""
                                                        : "last outcome: none yet (no update has reached an outcome)");
  } else if (*errid == 2) {
    lines.push_back("last outcome: success: " + text);
  } else if (const update::FailureOutcome* row = row_for(*errid, number(files.errid2)); row == nullptr) {
    lines.push_back("last outcome: failure with the unknown outcome number " + std::to_string(*errid) + ": " + text);
  } else {
    lines.push_back("last outcome: failure: " + text);
    // The numbers shown come from the matched row, not from the files, so an older second number
    // left by another outcome does not appear as this one's detail.
    std::string numbers = "outcome number " + std::to_string(row->errid);
    if (row->errid2 >= 0) numbers += ", detail " + std::to_string(row->errid2);
    else numbers += ", in a first-time account creation";
    lines.push_back("error class: " + std::string(row->error_class) + " (" + numbers + "): " + update::failure_hint(*row));
  }
  if (files.date && !files.date->empty())
    lines.push_back("last success or unreachable provider: " + *files.date);
  return lines;
}

// Sorts the outcome by the same tests as describe_outcome, but into one word for the JSON and for
// status_exit. "unknown" covers both an unreadable number and a number without a row; "none" means
// no number has been left.
std::string outcome_class(const StatusFiles& files) {
  const std::optional<int> errid = number(files.errid);
  if (!errid) return files.errid && !files.errid->empty() ? "unknown" : "none";
  if (*errid == 2) return "success";
  const update::FailureOutcome* row = row_for(*errid, number(files.errid2));
  if (row == nullptr) return "unknown";
  // The string_view makes this a comparison of characters, not of pointers.
  return std::string_view(row->error_class) == "DNS_ERROR" ? "unreachable" : "refused";
}

std::string now_word(const Now& now) {
  // running has three states: yes, no, and no value when nobody could tell. "No" is tested first
  // because a state file left by an ended daemon would otherwise still report what that daemon was
  // doing.
  if (now.running && !*now.running) return "not-running";
  if (!now.running || !now.state || !now.current) return "unknown";
  return now.state->now;
}

// Makes the same decisions as now_word, in the same order, as a sentence; the two appear side by
// side in the JSON, so a change to one belongs in the other. The time in at decides whether dates
// are shown.
std::string describe_now(const Now& now, long long at) {
  if (now.running && !*now.running) return "not running: " + now.not_running_why;
  if (!now.running) return "unknown: " + (now.state_problem.empty() ? "no state file" : now.state_problem);
  // A daemon can be known to run through the store's lock while the state file is missing,
  // refused, or left by an earlier process. Its content is then not passed off as the present
  // state.
  if (!now.state || !now.current)
    return "running; it has not said what it does (" +
           (!now.state_problem.empty() ? now.state_problem
            : now.state                ? std::string("the state file is an earlier daemon's")
                                       : std::string("no state file yet")) +
           ")";
  const report::DaemonState& state = *now.state;
  const std::string interface = state.interface;
  if (state.now == "updating")
    return "updating (try " + std::to_string(state.tries) + " of 3, since " + local_time(state.since, at) + ")";
  if (state.now == "resting") return "resting until " + local_time(state.until, at) + " after a success";
  // While updating, tries counts the try in progress; while resting between tries it counts those
  // already made. A value of 1 therefore reads "try 1 of 3" above and "then try 2 of 3" here.
  if (state.now == "retrying")
    return "resting until " + local_time(state.until, at) + ", then try " + std::to_string(state.tries + 1) +
           " of 3";
  if (state.now == "watching") return "up to date; waiting for " + interface + "'s address to change";
  // Has to come before the general no-interface case, which would otherwise print a sentence with
  // an empty name in it.
  if (state.now == "no-interface" && interface.empty())
    return "waiting: the login names no WAN interface (" +
           set_with(store::Object::kLogin, "dorvixctl set-login --wan IFNAME") + ")";
  if (state.now == "no-interface") return "waiting for " + interface + " to exist";
  if (state.now == "no-address") return "waiting for " + interface + " to get an IPv4 address";
  if (state.now == "gave-up")
    return "gave up at " + local_time(state.since, at) + " after " + tries_text(state.tries) +
           "; only an address change or a restart (" + restart_command() + ") brings the next try";
  // A word without a sentence of its own is passed on as the state file has it.
  return state.now;
}

// The exit status puts the daemon before the outcome: 1 when nobody can tell whether it runs, 3
// when it does not, and only then 0 for success, 5 for no outcome yet and 4 for everything else. A
// last success with a stopped daemon therefore gives 3, not 0.
int status_exit(const StatusFiles& files, const Now& now) {
  if (!now.running) return 1;
  if (!*now.running) return 3;
  const std::string outcome = outcome_class(files);
  if (outcome == "success") return 0;
  return outcome == "none" ? 5 : 4;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const std::size_t length = common::utf8_sequence(text.substr(at), code);
    if (length == 0) {  // not UTF-8: JSON cannot carry the byte
      out += "\\ufffd";
      ++at;
      continue;
    }
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (common::is_unsafe_code_point(code) || code == '<' || code == '>' || code == '&' || code == '\'') {
      // Markup characters too, so that the text can sit in a page's script.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
      out += escape;
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out + "\"";
}

// Combines two sources. The state file tells what the daemon does, and the store's lock, where it
// may be asked, tells whether one runs. If neither gives an answer, running keeps no value, and
// the callers report that as unknown.
Now look_now(const std::string& directory, bool read_store) {
  Now now;
  const std::string path = directory + "/" + report::kStateFileName;
  const Status state_file = read_status_file(path, daemon_user());
  now.state_problem = state_file.problem;
  if (state_file.text) {
    report::DaemonState state;
    if (report::parse_daemon_state(*state_file.text, state))
      now.state = state;
    else
      now.state_problem = path + ": not a state file; ignored";
  }
  // current means that the process which wrote the state file is still running. It stays apart
  // from running, because the lock can be held by a newer daemon that has not written its state
  // yet.
  now.current = now.state && is_running_daemon(*now.state);
  // store_lock_held gives a positive number for held, 0 for free and a negative errno when it
  // cannot tell. Without read_store, -EACCES takes the place of that last answer, so both cases
  // fall back to the state file.
  if (const int held = read_store ? store::store_lock_held() : -EACCES; held >= 0)
    now.running = held > 0;
  else if (now.state)
    now.running = now.current;
  if (now.running && !*now.running) now.not_running_why = why_not_running(now.state);
  return now;
}

// Gathers everything first, then prints it either as one JSON object or as lines, and returns the
// same exit status for both. Without read_store the settings, the lock, the client record and the
// login are left alone; the store's path is still examined for its owner, which the status files
// are checked against.
int status(const std::string& directory, bool json, const std::string& settings_path, bool read_store) {
  if (std::string unread; read_store && !settings_path.empty())
    settings::load_settings(settings_path, settings::current, unread);
  const StatusFiles files = read_status_files(directory);
  // The clock is read once, so that all the times in one output agree on which day is today.
  const long long at = std::time(nullptr);
  const Now now = look_now(directory, read_store);
  const std::string store = store::store_path();
  // look_now keeps only whether the daemon runs. The lines at the end also need to know whether
  // the lock gave that answer, and the errno if it did not.
  const int held = read_store ? store::store_lock_held() : -EACCES;

  // The store's side: the host name and the identity, for those who may read it.
  std::optional<std::string> host = now.state ? std::optional<std::string>(now.state->host) : std::nullopt;
  // Stays without a value when the identity could not be looked at, which the JSON shows as null;
  // false means that it was looked at and is absent or incomplete.
  std::optional<bool> identity;
  std::string identity_line, identity_problem;
  // The stand-in's files are this caller's to read or not; a platform
  // library's gets decide for themselves.
  const std::string access = !read_store                  ? "the store is not read: --no-store"
                             : store::objects_are_files() ? store_access_problem(false)
                                                          : "";
  // The order of this chain counts: the record is loaded only when access is empty, a refusal of
  // access is named next, then a store that cannot be reached, and only after that the reason why
  // the registration could not be got.
  if (const std::optional<store::ClientRecord> record =
          access.empty() ? store::load_client_record() : std::nullopt) {
    // An id without a key, or a key without an id, does not count as an identity. The line below
    // prints the id but says of the key only that it is set.
    identity = !record->id.empty() && !record->key.empty();
    identity_line = *identity ? "client identity: stored (id " + record->id + ", key set)"
                              : std::string("client identity: none yet; first use ") +
                                    (record->should_exist != 0 ? "binds the existing account" : "creates the account");
  } else if (!access.empty()) {
    identity_line = "client identity: unknown (" + access + ")";
  } else if (struct stat info {}; store::objects_are_files() && ::stat(store.c_str(), &info) != 0) {
    identity_line = "client identity: unknown";
    identity_problem = "cannot read the store " + store + ": " + std::strerror(errno);
  } else if (const store::GetFailure failure = store::get_failure(store::Object::kRegistration);
             failure.kind == store::GetFailure::Kind::kMissing) {
    // A missing registration object is a definite answer, so identity becomes false here, unlike
    // the branches below that leave it unknown.
    identity = false;
    identity_line = "client identity: none, and no registration object (" + failure.path +
                    "): dorvixctl set-login creates it";
  } else if (failure.kind == store::GetFailure::Kind::kUntold) {
    identity_line = "client identity: unknown (the store's get of the registration fails; its library does not "
                    "say why)";
  } else {
    identity_line = "client identity: unknown";
    identity_problem = "cannot read the registration object " + failure.path + ": " + failure.reason;
  }
  // The state file's host is preferred, since it needs no access to the store; the login is read
  // only when there is no usable state.
  if (!host && access.empty()) {
    if (store::HeldLogin login; DorvixGetObj_DDNSMorvaneLogin(login.out()) == 1)
      host = store::read_text(login.get(), store::kLoginHostOffset, store::kLoginHostSize);
  }

  const int result = status_exit(files, now);
  // In JSON the problems with the files are members of the object, so nothing goes through
  // print_error in this branch.
  if (json) {
    std::string out = "{\"host\":" + (host ? json_string(*host) : "null");
    // The outcome text is passed on as the file has it, whereas describe_outcome puts it through
    // plain_text first.
    append_text(out, "text", files.outcome);
    out += ",\"class\":" + json_string(outcome_class(files));
    const std::optional<int> errid = number(files.errid), errid2 = number(files.errid2);
    append_number(out, "errid", errid ? std::optional<long long>(*errid) : std::nullopt);
    append_number(out, "errid2", errid2 ? std::optional<long long>(*errid2) : std::nullopt);
    append_text(out, "date", files.date && !files.date->empty() ? files.date : std::nullopt);
    out += ",\"now\":" + json_string(describe_now(now, at)) + ",\"state\":" + json_string(now_word(now));
    // What it does now has a time only while it does it.
    const report::DaemonState* doing = now.current && now.running && *now.running ? &*now.state : nullptr;
    append_number(out, "since", doing ? std::optional<long long>(doing->since) : std::nullopt);
    // A zero in until or tries means that there is none, and becomes null instead of a time in
    // 1970 or a count of 0.
    append_number(out, "until", doing && doing->until != 0 ? std::optional<long long>(doing->until) : std::nullopt);
    append_number(out, "tries", doing && doing->tries != 0 ? std::optional<long long>(doing->tries) : std::nullopt);
    out += ",\"running\":" + std::string(now.running ? (*now.running ? "true" : "false") : "null");
    // Unlike since, until and tries, the address last sent is still reported after the daemon has
    // ended, because it is a past event and not a present state.
    const bool sent = now.state && !now.state->address.empty();
    append_text(out, "address", sent ? std::optional<std::string>(now.state->address) : std::nullopt);
    append_number(out, "sent", sent ? std::optional<long long>(now.state->sent) : std::nullopt);
    out += ",\"identity\":" + std::string(identity ? (*identity ? "true" : "false") : "null");
    out += ",\"exit\":" + std::to_string(result) + ",\"files\":{";
    for (std::size_t i = 0; i < kStatusFileNames.size(); ++i) {
      const std::optional<std::string>* slots[] = {&files.outcome, &files.date, &files.errid, &files.errid2};
      out += std::string(i == 0 ? "" : ",") + json_string(kStatusFileNames[i]) + ":{\"read\":" +
             (*slots[i] ? "true" : "false") + ",\"problem\":" +
             (files.problems[i].empty() ? "null" : json_string(files.problems[i])) + "}";
    }
    // The state file has its own entry after the loop, as it is not one of kStatusFileNames. The
    // three closing braces end this entry, "files" and the whole object.
    out += "," + json_string(report::kStateFileName) + ":{\"read\":" + (now.state ? "true" : "false") +
           ",\"problem\":" + (now.state_problem.empty() ? "null" : json_string(now.state_problem)) + "}}}\n";
    std::fputs(out.c_str(), stdout);
    return result;
  }

  for (const std::string& problem : files.problems)
    if (!problem.empty()) print_error(problem);
  if (!now.state_problem.empty()) print_error(now.state_problem);
  for (const std::string& line : describe_outcome(files)) print_line(line);
  for (const std::string& line : unreplaceable_status_files(directory)) print_line("stale status file: " + line);
  print_line("now: " + describe_now(now, at));
  if (now.state && !now.state->address.empty())
    print_line("address last sent: " + now.state->address + " (at " + local_time(now.state->sent, at) + ")");
  print_line(identity_line);
  if (!identity_problem.empty()) print_error(identity_problem);
  // An answer from the lock names the store, and one that rests on the state file alone says so.
  // When neither exists, the line gives the reason: the store was not to be read, or the lock's
  // error, whose sign is turned back for strerror.
  if (held > 0)
    print_line("daemon: running on " + store);
  else if (held == 0)
    print_line("daemon: not running on " + store);
  else if (now.running)
    print_line(std::string("daemon: ") + (*now.running ? "running" : "not running") + " (its state file says)");
  else if (!read_store)
    print_line("daemon: unknown (no state file, and the store is not read)");
  else
    print_line("daemon: unknown (" + store + ": " + std::strerror(-held) + ")");
  // Nothing has happened and nothing runs: the daemon ended at its start, or
  // was never started. Where to look next.
  if (now.running && !*now.running && (!files.errid || files.errid->empty()))
    print_line("no outcome and no daemon: dorvixctl check says whether the daemon would run, and "
               "systemctl status mrvnddns (or the system log) why it stopped");
  return result;
}

}  // namespace ctl
