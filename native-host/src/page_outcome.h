// What became of one page that the host was asked to save: the status
// reply's account of the content file and the commit, which the editor
// shows (the hook's part is post_commit_hook.h's HookResult).
#pragma once

#include <cstddef>
#include <string>

namespace lindenmoor {

// The most of a file's text an outcome keeps: the reply has room for no
// more (see status_reply.h).
inline constexpr size_t kOutcomeFileTextBytes = 640 << 10;

struct PageOutcome {
  enum class Kind {
    Committed,     // the page is in a new commit on its branch
    NotCommitted,  // it did not reach the history (it may be written)
    Refused,       // nothing written, committed or published
    Conflict,      // the file changed on disk and the changes overlap
  };
  Kind kind = Kind::NotCommitted;
  // Committed: the commit's id, the branch it moved ("HEAD" when detached),
  // its time (ISO 8601 with the offset), and whether an edit made on disk
  // was merged in.
  std::string commit;
  std::string branch;
  std::string time;
  bool merged = false;
  // Not committed, refused, conflict: the log's lines that say what
  // happened, and what the user should do.
  std::string reason;
  std::string fix;
  bool written = false;  // the content file holds the page's new text
  // Conflict: the file as it is on disk. Committed: the file as written,
  // the text the editor's next save starts from.
  bool fileExists = false;
  std::string fileText;  // at most kOutcomeFileTextBytes of it
  size_t fileBytes = 0;  // its whole length
  std::string fileBlob;
};

}  // namespace lindenmoor
