// The floor of one page: the bare work that a page's commit cannot do
// without, with the host's durability, replayed in a directory of its own
// (no repository is read or changed, and nothing is parsed): the frame read,
// the page's new text written; the index (a copy of a site's) checksummed
// anew and written, the two side by side; a blob, a tree per directory of
// the page's path and a commit deflated into a pack and its index (or, with
// "loose", into a temporary file each, as beyond the repository's limit of
// packs); the same rounds of flushes as the host's, on threads (the text,
// the objects and the branch's new value; then the new index, the objects'
// directories and the page's; then the repository directory and the
// branch's); the renames between them; the hook run; the reply written.
// bench/run times it as a whole process beside the host.
//
// Usage: page_floor DIR TREES [loose] < frame, where TREES is the number of trees
// along the page's path (the root's included) and DIR holds "index" (the
// index to replay) and "post-commit" (the hook); "page/", "objects/" and
// "refs/" are made there.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <functional>
#include <memory>
#include <vector>

#include "git/git_object_hash.h"
#include "small_thread.h"

extern char** environ;

namespace {

// The disk is set to work on the new index every this many bytes, as the
// host does.
constexpr size_t kWritebackEvery = 2 << 20;

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void writeFile(const std::string& path, const void* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + path);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) fail("write " + path);
    p += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// A thread as the host starts its own: on a small stack of the caller's.
void startThread(lindenmoor::SmallThread* thread, std::function<void()> routine) {
  if (!thread->start(std::move(routine))) fail("thread");
}

// One round: every path flushed at once, each on a thread but the first.
void flushRound(const std::vector<std::string>& paths) {
  std::vector<int> fds;
  for (const std::string& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path);
    fds.push_back(fd);
  }
  std::vector<std::unique_ptr<lindenmoor::SmallThread>> threads;
  for (size_t i = 1; i < fds.size(); ++i) {
    threads.push_back(std::make_unique<lindenmoor::SmallThread>());
    startThread(threads.back().get(), [fd = fds[i]] { ::fsync(fd); });
  }
  if (!fds.empty()) ::fsync(fds[0]);
  for (auto& thread : threads) thread->join();
  for (int fd : fds) ::close(fd);
}

std::string randomHex(std::mt19937_64& random, size_t digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < digits; ++i) hex.push_back(kDigits[random() & 15]);
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: page_floor DIR TREES [loose] < frame\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int trees = std::atoi(argv[2]);
  const bool loose = argc == 4 && std::string(argv[3]) == "loose";
  std::random_device seed;
  std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());

  std::string frame;
  char buffer[65536];
  for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) frame.append(buffer, static_cast<size_t>(n));

  const std::string page = dir + "/page", objects = dir + "/objects", refs = dir + "/refs";
  for (const std::string& d : {page, objects, refs}) ::mkdir(d.c_str(), 0755);
  const std::string text = page + "/.text.tmp";
  writeFile(text, frame.data(), frame.size());

  // The index, read through.
  const std::string indexPath = dir + "/index";
  int indexFd = ::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (indexFd < 0) fail("open " + indexPath);
  struct stat info;
  ::fstat(indexFd, &info);
  size_t size = static_cast<size_t>(info.st_size);
  auto* old = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, indexFd, 0));
  if (old == MAP_FAILED) fail("mmap " + indexPath);
  ::close(indexFd);
  // The new checksum: the bytes before the page's entry (half the index, on
  // average) are hashed while the first round of flushes runs, as the host
  // does; the rest after it, as the new index is written.
  const size_t body = size - 20, half = body / 2;
  lindenmoor::Sha1Hasher hasher;
  lindenmoor::SmallThread prefix;
  startThread(&prefix, [&hasher, old, half] { hasher.update(std::string_view(old, half)); });

  // The page's objects: its blob, a tree per directory, the commit; as one
  // pack and its index in objects/pack, as the host writes them while the
  // repository has room for another pack, or (with "loose") each in a
  // temporary file of its own beside its fan-out directory.
  std::vector<std::pair<std::string, std::string>> placed;  // temporary, final
  std::string packed;
  // Deflated as the host deflates objects of a few kilobytes: in a small
  // window.
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 12, 4, Z_DEFAULT_STRATEGY);
  for (int i = 0; i < trees + 2; ++i) {
    std::string content = i == 0 ? frame : std::string(i == trees + 1 ? 240 : 400, 't');
    std::vector<unsigned char> out(compressBound(content.size()) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(content.data());
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    size_t produced = out.size() - stream.avail_out;
    deflateReset(&stream);
    std::string hex = randomHex(random, 40);
    if (!loose) {
      packed.append(reinterpret_cast<const char*>(out.data()), produced);
      continue;
    }
    std::string temporary = objects + "/tmp_obj_" + hex;
    writeFile(temporary, out.data(), produced);
    placed.emplace_back(temporary, objects + "/" + hex.substr(0, 2) + "/" + hex.substr(2));
  }
  deflateEnd(&stream);
  if (!loose) {
    const std::string packDir = objects + "/pack", name = randomHex(random, 40);
    ::mkdir(packDir.c_str(), 0755);
    lindenmoor::Sha1Hasher packSum;
    packSum.update(packed);
    lindenmoor::ObjectId sum = packSum.finish();
    packed.append(reinterpret_cast<const char*>(sum.data()), sum.size());
    std::string idx(1072 + 28 * (trees + 2), 'i');
    const std::string packTemporary = packDir + "/tmp_pack_" + randomHex(random, 16);
    const std::string indexTemporary = packDir + "/tmp_idx_" + randomHex(random, 16);
    writeFile(packTemporary, packed.data(), packed.size());
    writeFile(indexTemporary, idx.data(), idx.size());
    placed.emplace_back(packTemporary, packDir + "/pack-" + name + ".pack");
    placed.emplace_back(indexTemporary, packDir + "/pack-" + name + ".idx");
  }
  const std::string branch = refs + "/main", branchLock = branch + ".lock";
  std::string value = randomHex(random, 40) + "\n";
  writeFile(branchLock, value.data(), value.size());

  std::vector<std::string> first = {text, branchLock};
  for (const auto& object : placed) first.push_back(object.first);
  flushRound(first);
  prefix.join();

  ::rename(text.c_str(), (page + "/page.md").c_str());
  // The new index: the old bytes, written on a thread while the rest of
  // the checksum is computed, as the host does for a large index.
  const std::string newIndex = dir + "/index.lock";
  {
    int fd = ::open(newIndex.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + newIndex);
    lindenmoor::SmallThread writer;
    startThread(&writer, [fd, old, body, &newIndex] {
      for (size_t at = 0; at < body;) {
        ssize_t n = ::write(fd, old + at, std::min<size_t>(body - at, 1 << 20));
        if (n <= 0) fail("write " + newIndex);
        if ((at + n) / kWritebackEvery != at / kWritebackEvery) {
          ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        at += static_cast<size_t>(n);
      }
    });
    hasher.update(std::string_view(old + half, body - half));
    lindenmoor::ObjectId digest = hasher.finish();
    writer.join();
    if (::write(fd, digest.data(), digest.size()) != 20) fail("write " + newIndex);
    ::close(fd);
  }
  std::vector<std::string> second = {newIndex, page};
  bool newDirectory = false;
  for (const auto& object : placed) {
    std::string fanout = object.second.substr(0, object.second.rfind('/'));
    if (::mkdir(fanout.c_str(), 0755) == 0) newDirectory = true;
    if (::rename(object.first.c_str(), object.second.c_str()) != 0) fail("rename " + object.first);
    if (std::find(second.begin(), second.end(), fanout) == second.end()) second.push_back(fanout);
  }
  if (newDirectory) second.push_back(objects);
  flushRound(second);
  // The index is put back under its own name for the next page.
  ::rename(newIndex.c_str(), indexPath.c_str());
  flushRound({dir});
  ::rename(branchLock.c_str(), branch.c_str());

  // The hook, while the branch's directory is flushed.
  lindenmoor::SmallThread branchFlush;
  startThread(&branchFlush, [&refs] { flushRound({refs}); });
  const std::string hook = dir + "/post-commit";
  char* hookArgv[] = {const_cast<char*>(hook.c_str()), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, hook.c_str(), nullptr, nullptr, hookArgv, environ) == 0) {
    int status;
    ::waitpid(pid, &status, 0);
  }
  branchFlush.join();
  static const char kReply[] = "{\"action\":\"redirect\",\"actionid\":\"\"}";
  uint32_t length = sizeof kReply - 1;
  ::write(1, &length, 4);
  ::write(1, kReply, length);
  return 0;
}
