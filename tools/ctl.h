// dorvixctl's commands beyond reading and writing objects: `check` (would
// the daemon run, and what to fix) and `status` (the last outcome, in
// words). Neither ever shows a secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

inline constexpr int kStoreError = 1, kUsageError = 2;

// True when the store holds no file for the object (a missing object, as
// opposed to one that cannot be read).
bool object_missing(const char* name);

// Text as it may reach a terminal: every control character (C0, DEL and the
// C1 block), and every byte that is not part of well-formed UTF-8, as \xHH,
// so that no escape sequence in a file the tool prints is ever run by the
// terminal; the line separators and bidirectional controls
// (common/text.h) as \u{202e}, so that none reorders what is shown.
// Everything else is kept as it is.
std::string printable(std::string_view text);

// A line of standard output, and "dorvixctl: MESSAGE" on standard error,
// both printable.
void print_line(const std::string& line);
void print_error(const std::string& message);

// ---- show --------------------------------------------------------------------

// Every object, one "name = value" a line, secrets only as (set) or (empty);
// 1 when the store or an object in it cannot be read.
int show();

// ---- check -------------------------------------------------------------------

enum class Level { Ok, Warning, Error };

struct Finding {
  Level level;
  std::string subject;  // "settings", "login", "WAN interface", ...
  std::string text;     // what is found and, for a problem, how to fix it
};

// "error: login: ..." as check prints it.
std::string format_finding(const Finding& finding);

// Every finding about the settings file, the store, the WAN interface, the
// API host and the bus client, read as the daemon would read them.
std::vector<Finding> check_findings(const std::string& settings_path);

// Prints the findings and a closing verdict; 0 only when the daemon would run.
// As root, with a store owned by another user (the daemon's), the checks run
// as that user so that they see what the daemon can read.
int check(const std::string& settings_path);

// ---- status ------------------------------------------------------------------

// The four status files, each without its final newline; nullopt when absent.
struct StatusFiles {
  std::optional<std::string> outcome, date, errid, errid2;
};

StatusFiles read_status_files(const std::string& directory);

// The status files in directory that the daemon's user (the store's owner)
// could not replace: in a sticky directory, files of another owner (root's,
// left by a manual run of an older daemon, or planted). One line each, with
// the fix; none when the daemon runs as root.
std::vector<std::string> unreplaceable_status_files(const std::string& directory);

// The last outcome in words: what happened, when, its error class.
std::vector<std::string> describe_outcome(const StatusFiles& files);

// The outcome text as words: tags dropped, a link's address kept after its
// text, the few entities the texts use decoded.
std::string plain_text(const std::string& html);

// Prints the last outcome from the status files in directory (/tmp), the
// stored identity's presence (never the key) and whether a daemon holds the
// store; 1 on a store error.
int status(const std::string& directory);

}  // namespace ctl
