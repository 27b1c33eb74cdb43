#include "git/page_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "file_system.h"
#include "git_cache_tree.h"
#include "git_commit_object.h"
#include "git_head.h"
#include "git_index_file.h"
#include "git_index_writer.h"
#include "git_library.h"
#include "git_lock_file.h"
#include "git_loose_objects.h"
#include "git_operation_in_progress.h"
#include "git_pack_fold.h"
#include "git_racy_entries.h"
#include "git_repository_open.h"
#include "git_shared_permissions.h"
#include "git_staging.h"
#include "git_tree_edit.h"
#include "git_tree_writer.h"
#include "held_paths.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kIndexFile = "index";
constexpr std::string_view kObjectsDirectory = "objects";
constexpr std::string_view kPackDirectory = "/pack";
constexpr std::string_view kBranchesPrefix = "refs/heads/";
constexpr std::string_view kDetachedHead = "HEAD";
// Another program cut the mapped index short in place (git itself replaces
// the file): what the host read of it is not the index any more.
constexpr std::string_view kIndexCut =
    " changed under the host: another program cut it short in place while the host read it, "
    "so nothing is committed from it";
// An index holds at least its header and its checksum. One that is shorter
// (cut to nothing by a full disk or a crash) is no empty index: committed
// as one, it would delete every file of the site. Git refuses it too, in
// "git reset" as well; "git read-tree HEAD" reads HEAD's tree into a new one.
constexpr size_t kLeastIndexSize = 12 + 20;
constexpr std::string_view kShortIndex =
    ": index file smaller than expected. Nothing is committed from it: run "
    "\"git read-tree HEAD\" in ";
constexpr std::string_view kShortIndexRemedy =
    " to read the index anew from HEAD (the files of the working tree stay as they are), then "
    "save the page again";
// git reads an index whose entries are out of order as it stands (git fsck
// refuses it), and git write-tree makes unsorted trees of it. Written anew
// from its own listing, it is in order and keeps what it has staged.
constexpr std::string_view kDisorderedIndex =
    ", which git fsck refuses too (\"unordered stage entries\", \"multiple stage entries\"). "
    "Nothing is committed from it: in ";
constexpr std::string_view kDisorderedIndexRemedy =
    ", run i=$(git rev-parse --git-path index); git ls-files --stage -z | "
    "GIT_INDEX_FILE=\"$i.sorted\" git update-index -z --index-info && mv \"$i.sorted\" \"$i\" to "
    "write it anew in order (what it has staged stays staged), then save the page again";
constexpr std::string_view kUnreadIndex =
    "nothing is committed from an index that the host cannot read (the line above says why)";

// Maps the index file and gives the time it was written; a repository
// without one has an empty index (present tells which). Git replaces the
// file rather than change it, so the mapping stays as it was read.
Status readIndexFile(const std::string& path, FileBytes* bytes, struct timespec* written,
                     bool* present = nullptr) {
  if (present != nullptr) *present = false;
  FileDescriptor fd;
  Status opened = openFile(path, O_RDONLY, 0, &fd);
  if (!opened.ok()) return opened.isNotFound() ? Status::OK() : opened;
  if (present != nullptr) *present = true;
  struct stat info;
  if (fileSystem().statOpen(fd.get(), &info) != 0) return systemFailure("stat", path, errno);
  *written = info.st_mtim;
  if (!S_ISREG(info.st_mode)) return Status::Failure(path + " is not a regular file");
  return FileBytes::map(fd.get(), static_cast<size_t>(info.st_size), path, bytes);
}

// The changes as the commit's tree takes them: each staged path with its
// entry as the index now holds it, or its removal.
void noteEdits(const GitIndex& index, const std::vector<StagedChange>& changes,
               std::vector<TreeEdit>* edits) {
  edits->clear();
  for (const StagedChange& change : changes) {
    TreeEdit edit;
    edit.path = change.entry.path;
    std::optional<IndexEntry> entry = change.removal ? std::nullopt : index.find(edit.path);
    edit.removal = !entry;
    if (entry) {
      edit.mode = entry->mode;
      std::memcpy(edit.id.data(), entry->oid, edit.id.size());
    }
    edits->push_back(std::move(edit));
  }
}

// The paths the changes stage (not those they remove).
std::vector<std::string_view> stagedPaths(const std::vector<StagedChange>& changes) {
  std::vector<std::string_view> paths;
  for (const StagedChange& change : changes) {
    if (!change.removal) paths.push_back(change.entry.path);
  }
  return paths;
}

}  // namespace

// The repository and the index of one page's commit. The index lock is
// held from before the index is read until the branch has moved, so that
// hosts committing to one repository at once take turns, each committing on
// top of the other's commit from an index that holds the other's page. The
// page's new text, its blob, its trees, the commit, the new index and the
// branch go to the disk as one DurableBatch.
struct PageCommit::State {
  OpenedRepository repository;
  GitOdbPtr odb;
  std::optional<LooseObjectBatch> objects;
  std::string indexPath;
  LockFile lock;
  GitIndex index;
  bool readable = false;  // read by the host's own reader
  bool changed = false;   // staging changed the index: the commit writes a new one
  bool refused = false;   // the repository's state forbids this commit
  // The page: its new text when it waits under a name of its own (staged
  // from there, it takes the page's name in the commit), and where it is.
  WaitingFile* newText = nullptr;
  int pageDirectory = -1;
  std::string pageName;
  std::string pagePath;  // in the index
  std::string pageFullPath;
  // The commit's rounds of flushes; the last, the branch's directory, is
  // left for flushBranch().
  DurableBatch batch;
  // HEAD's reference, locked for its move; once moved, its old file stays
  // open until the commit is let go of, and its removal waits until then.
  LockFile branch;
  // The commit made, once its branch has moved.
  std::string commitHex;
  std::string branchShortName;
  // What staging changed, which is all that the commit changes of its
  // parent's tree.
  std::vector<TreeEdit> edits;
  // The commit's tree, worked out once staging changed the index, so that
  // the new index carries a cache tree that fits it; the trees it made.
  std::optional<Status> tree;
  HeadState head;
  git_oid treeId = {};
  MadeTrees madeTrees;
  size_t cutReadsBefore = 0;  // cutMappingReads() as the index was read

  // Fails when a read of the mapped index found it cut short.
  Status indexIntact() const {
    if (cutMappingReads() == cutReadsBefore) return Status::OK();
    return Status::Failure(indexPath + std::string(kIndexCut));
  }
  Status stageIntoIndex(const StagedFile* file, Status refusal);
  std::string headLockPath() const;
  Status stagePlace(const PagePlace& place, const std::string& name);
  Status prepareCommit(const CommitSignature& signature, std::string_view message,
                       git_oid* commitId);
  Status writeNewIndex();
  Status joinSharedIndex();
  Status writeTree(git_oid* tree);
  Status parentTree(const HeadState& head, git_oid* tree);
  Status workOutTree();
  void giveIndexCacheTree();
  Status commitIndex(const CommitSignature& signature, std::string_view message);
};

// Reads the page's file from the working tree (without one, nothing is
// staged and refusal is the outcome), then locks the index, reads it,
// applies the change, which the commit writes into the new index. Without
// the lock nothing is read: the commit will not be made. On failure the
// index stays as it was read.
Status PageCommit::State::stageIntoIndex(const StagedFile* file, Status refusal) {
  git_repository* repo = repository.repo.get();
  std::vector<StagedChange> changes;
  Status read = file != nullptr ? readStagedFile(&*objects, *file, &changes) : std::move(refusal);

  indexPath = repository.gitdir + std::string(kIndexFile);
  Status locked = LockFile::acquire(indexPath, kLockWait, &lock);
  // A process killed in the middle of a commit leaves the branch's lock
  // behind with the index's; the line names both, so that the next page
  // does not wait all over again only to find the second.
  std::string branchLock = locked.isExists() ? headLockPath() : std::string();
  if (!branchLock.empty() && ::access(branchLock.c_str(), F_OK) == 0) {
    locked = lockInTheWay(indexPath + ".lock", branchLock);
  }
  if (locked.ok()) {
    locked = adjustSharedPermissions(indexPath + ".lock", repository.settings.sharedRepository);
    if (!locked.ok()) lock.release();
  }
  if (!locked.ok()) return locked;
  // The new index goes to a replacement beside the lock.
  lock.closeDescriptor();
  // Under the lock, which the operation's own steps take too; nothing is
  // staged, and the commit is not made.
  Status idle = checkNoOperationInProgress(repository.gitdir);
  if (!idle.ok()) {
    refused = true;
    return idle;
  }
  FileBytes bytes;
  struct timespec indexWritten = {};
  bool present = false;
  cutReadsBefore = cutMappingReads();
  Status loaded = readIndexFile(indexPath, &bytes, &indexWritten, &present);
  if (loaded.ok() && !present) {
    index.setNewVersion(repository.settings.newIndexVersion);  // no index yet
  } else if (loaded.ok() && bytes.size() < kLeastIndexSize) {
    refused = true;
    return Status::Failure(indexPath + std::string(kShortIndex) + repository.workdir +
                           std::string(kShortIndexRemedy));
  } else if (loaded.ok()) {
    loaded = index.parse(std::move(bytes));
    // An index cut short while it was read is no index out of order: what
    // was read of it is not the index.
    if (!indexIntact().ok()) {
      refused = true;
      return indexIntact();
    }
    if (index.refusedForOrder()) {
      refused = true;
      return Status::Failure(indexPath + ": " + loaded.description() +
                             std::string(kDisorderedIndex) + repository.workdir +
                             std::string(kDisorderedIndexRemedy));
    }
  }
  if (loaded.ok() && index.split()) loaded = joinSharedIndex();
  if (!indexIntact().ok()) {
    refused = true;
    return indexIntact();
  }
  readable = loaded.ok();
  // libgit2 cannot read a split index either: its tree would leave the
  // page out.
  if (!loaded.ok()) {
    refused = index.split();
    return loaded;
  }
  if (!read.ok()) return read;
  if (repository.settings.ignoreCase) {
    for (StagedChange& change : changes) {
      std::string spelt = spellAsIndex(index, change.entry.path);
      if (change.entry.path == pagePath) pagePath = spelt;
      change.entry.path = std::move(spelt);
    }
  }
  Status allowed = checkStagedChanges(index, changes);
  for (const StagedChange& change : changes) {
    if (!allowed.ok() || file == nullptr) break;
    allowed = checkInnerRepositories(index, *file, change.entry.path, repository.workdir);
  }
  if (!allowed.ok()) {
    refused = true;
    return allowed;
  }

  bool indexChanged = false;
  Status staged = applyStagedChanges(repo, changes, repository.settings, &index, &indexChanged);
  if (staged.ok()) noteEdits(index, changes, &edits);
  if (staged.ok() && indexChanged) {
    smudgeRacyEntries(repository.workdir, indexWritten, stagedPaths(changes), &index);
    if (workOutTree().ok()) giveIndexCacheTree();
  }
  if (!staged.ok()) {
    index.discardChanges();
    edits.clear();
    return staged;
  }
  changed = indexChanged;
  return Status::OK();
}

// The lock file of what HEAD leads to (its branch, or HEAD itself when
// detached), or empty when HEAD cannot be read.
std::string PageCommit::State::headLockPath() const {
  HeadState head;
  if (!resolveHead(repository.repo.get(), &head).ok()) return std::string();
  return headReferenceFile(repository, head) + ".lock";
}

// The index as changed, into the replacement beside the lock, with the
// page's file as it now is under its own name when its new text took it (a
// rename changes the file's ctime); its bytes go to the batch's next round,
// and it takes the index's name after that round.
Status PageCommit::State::writeNewIndex() {
  std::optional<IndexEntry> entry =
      newText != nullptr ? index.find(pagePath) : std::optional<IndexEntry>();
  struct stat info;
  if (entry && fileSystem().stat(pageDirectory, pageName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemFailure("lstat", pageFullPath, errno);
  }
  if (entry) {
    fillStatFields(info, &*entry);
    index.add(std::move(*entry));
  }
  Status written = lock.beginReplacement();
  if (written.ok()) {
    written = adjustSharedPermissions(indexPath + ".lock.new", repository.settings.sharedRepository);
  }
  if (written.ok()) written = writeIndexFile(index, &lock);
  // The new index needs no descriptor until it is placed, and its bytes make
  // their way to the disk meanwhile.
  if (written.ok()) written = lock.closeForCommit();
  // The last of the index was read as the new index was written.
  if (written.ok()) written = indexIntact();
  if (!written.ok()) return written;
  batch.addFile(lock.writtenPath());
  batch.addPlacement(&lock);
  return Status::OK();
}

// Stages the file name in the page's directory as the page at place. The
// place was found in the working tree that was opened here, or the file is
// not this repository's to stage.
Status PageCommit::State::stagePlace(const PagePlace& place, const std::string& name) {
  if (place.workdir != repository.workdir) {
    return stageIntoIndex(nullptr, Status::Failure(std::string(kEntryNotFound)));
  }
  StagedFile file{place.stagedPath, place.filePath, place.directory.get(), name,
                  place.innerRepositories};
  return stageIntoIndex(&file, Status::OK());
}

// A split index's entries are partly in the shared index it names, in the
// same directory.
Status PageCommit::State::joinSharedIndex() {
  FileBytes shared;
  std::string name = index.sharedIndexName();
  if (!name.empty()) {
    struct timespec written = {};
    std::string path = repository.gitdir + name;
    Status read = readIndexFile(path, &shared, &written);
    if (read.ok() && shared.empty()) read = Status::Failure("shared index " + path + " is missing");
    if (!read.ok()) return read;
  }
  return index.joinShared(std::move(shared));
}

// The tree of the index as it stands; only the trees the repository does not
// hold are added to objects. An index the host's reader refused gives none,
// though libgit2 may read it: its tree would hold whatever else is staged
// there, and not the page. libgit2's own word comes first when it cannot
// read it either.
Status PageCommit::State::writeTree(git_oid* tree) {
  if (readable) {
    auto entryAt = [this](size_t i) {
      return TreeSourceEntry{index.pathAt(i), index.modeAt(i), index.stageAt(i), index.oidAt(i)};
    };
    // An intent-to-add entry only says that the file is to be added: git
    // never writes it into a tree. Without one the trees read the index in
    // place.
    size_t leftOut = 0;
    while (leftOut < index.size() && !(index.extendedFlagsAt(leftOut) & kIntentToAdd)) ++leftOut;
    if (leftOut == index.size()) {
      return writeIndexTrees(&*objects, TreeSource{index.size(), entryAt}, tree);
    }
    std::vector<uint32_t> kept;
    kept.reserve(index.size());
    for (size_t i = 0; i < index.size(); ++i) {
      if (!(index.extendedFlagsAt(i) & kIntentToAdd)) kept.push_back(static_cast<uint32_t>(i));
    }
    TreeSource entries{kept.size(), [&kept, &entryAt](size_t k) { return entryAt(kept[k]); }};
    return writeIndexTrees(&*objects, entries, tree);
  }
  git_index* opened = nullptr;
  int rc = git_index_open(&opened, indexPath.c_str());
  if (rc != 0) return libgit2Failure(rc);
  GitIndexPtr holder(opened);
  return Status::Failure(std::string(kUnreadIndex));
}

// The tree of the commit: the parent's, with what staging changed. Like
// git, no commit is made while the index holds unmerged entries.
Status PageCommit::State::parentTree(const HeadState& head, git_oid* tree) {
  if (readable && index.hasUnmergedEntries()) return Status::Failure(std::string(kUnmergedIndex));
  git_odb_object* object = nullptr;
  int rc = git_odb_read(&object, odb.get(), &head.parent);
  if (rc != 0) return libgit2Failure(rc);
  GitOdbObjectPtr holder(object);
  std::string_view text(static_cast<const char*>(git_odb_object_data(object)),
                        git_odb_object_size(object));
  git_oid base;
  if (git_odb_object_type(object) != GIT_OBJECT_COMMIT || !text.starts_with("tree ") ||
      text.size() < 46 || git_oid_fromstrn(&base, text.data() + 5, 40) != 0) {
    return Status::Failure("HEAD's branch names " + objectIdHex(head.parent.id) +
                           ", which is not a commit");
  }
  ObjectId baseId, root;
  std::memcpy(baseId.data(), base.id, baseId.size());
  Status edited = editTree(odb.get(), &*objects, &baseId, edits, &root, &madeTrees);
  if (edited.ok()) std::memcpy(tree->id, root.data(), root.size());
  return edited;
}

// HEAD and the commit's tree, once. The commit holds the page alone: its
// parent's tree with the page's change, whatever else the index holds
// staged (which stays staged), as git commit --only does. A first commit
// holds the whole index. An index the host could not read gives none.
Status PageCommit::State::workOutTree() {
  if (tree) return *tree;
  tree = resolveHead(repository.repo.get(), &head);
  if (tree->ok()) *tree = head.hasParent && readable ? parentTree(head, &treeId) : writeTree(&treeId);
  return *tree;
}

// The cache tree of the new index: the one read, less the directories the
// page's change touched, brought up to date from the entries (hashing only
// the directories it did not know), and known only where the index's
// directory is the commit's, whose trees the repository holds once the
// commit's objects are written, before the index is placed. Without a
// cache tree that can be trusted, the index carries none.
void PageCommit::State::giveIndexCacheTree() {
  CacheTree cache;
  if (!index.cacheTree().empty() && !CacheTree::parse(index.cacheTree(), &cache).ok()) return;
  for (const TreeEdit& edit : edits) cache.invalidate(edit.path);
  // A sparse index's directory entries stand for trees hashed elsewhere.
  if (!index.sparse()) {
    cache.update(TreeSource{index.size(), [this](size_t i) {
                              return TreeSourceEntry{index.pathAt(i), index.modeAt(i), index.stageAt(i),
                                                     index.oidAt(i), index.extendedFlagsAt(i)};
                            }});
    ObjectId root;
    std::memcpy(root.data(), treeId.id, root.size());
    Status kept = cache.keepWhereEqual(root, [this](const ObjectId& id, std::string* bytes) {
      return readTreeBytes(odb.get(), madeTrees, id, bytes);
    });
    if (!kept.ok()) return;
  }
  if (!cache.empty()) index.setCacheTree(cache.serialize());
}

// The commit object, and the branch's new value in its lock file.
Status PageCommit::State::prepareCommit(const CommitSignature& signature,
                                        std::string_view message, git_oid* commitId) {
  Status built = workOutTree();
  if (!built.ok()) return built;
  std::string commitText =
      commitObjectText(treeId, head.hasParent ? &head.parent : nullptr, signature, message);
  Status added = objects->add(GIT_OBJECT_COMMIT, commitText, commitId);
  if (added.ok()) added = prepareHeadMove(repository, head, *commitId, &branch);
  return added;
}

// The commit, in the rounds of one batch: the new files' bytes, then their
// names; the new index only once the page has its name, and placed only
// once the names it depends on last; the branch moved only once the index's
// name lasts. Stopped anywhere, this leaves either nothing changed or the
// page staged for the next commit, never a branch whose commit the index
// does not hold: the next page would commit from the old index and revert
// this one. A commit that cannot be made still has the page go in staged.
Status PageCommit::State::commitIndex(const CommitSignature& signature, std::string_view message) {
  if (!lock.held()) return Status::Failure("nothing committed without the index lock");
  git_oid commitId;
  Status made = prepareCommit(signature, message, &commitId);
  if (!made.ok() && !changed) return made;
  // Round one: the page's new text, the objects and the branch's new value
  // reach the disk; then the text and the objects take their names.
  if (newText != nullptr) newText->addTo(&batch);
  objects->addTo(&batch);
  if (made.ok()) batch.addFile(branch.writtenPath());
  // The new index's checksum is mostly the old one's: hashed meanwhile.
  if (changed) index.hashAhead();
  Status done = batch.flush();
  if (done.ok() && changed) done = writeNewIndex();
  // Round two: the directories of the new names, and the new index, which
  // then takes the index's name.
  Status named = batch.flush();
  if (done.ok()) done = named;
  // Round three: the index's directory; then the branch moves.
  if (made.ok() && done.ok()) batch.addPlacement(&branch);
  Status moved = batch.flush();
  if (!made.ok()) return made;
  if (done.ok()) done = moved;
  if (!done.ok()) return done;
  commitHex = objectIdHex(commitId.id);
  branchShortName = head.detached ? std::string(kDetachedHead) : head.branch;
  if (!head.detached && branchShortName.starts_with(kBranchesPrefix)) {
    branchShortName.erase(0, kBranchesPrefix.size());
  }
  return Status::OK();
}

PageCommit::PageCommit() : state_(std::make_unique<State>()) {}
PageCommit::~PageCommit() = default;

Status PageCommit::open(std::string_view gitpath) {
  Status opened = openRepository(gitpath, &state_->repository);
  if (!opened.ok()) return opened;
  git_odb* odb = nullptr;
  int rc = git_repository_odb(&odb, state_->repository.repo.get());
  if (rc != 0) return libgit2Failure(rc);
  state_->odb.reset(odb);
  state_->objects.emplace(odb, state_->repository.commondir + std::string(kObjectsDirectory),
                          state_->repository.settings.sharedRepository,
                          state_->repository.settings.packLimit);
  return Status::OK();
}

Status PageCommit::worktree() const {
  if (state_->repository.bare) return Status::Failure(std::string(kBareRepository));
  return Status::OK();
}

Status PageCommit::stage(const PagePlace& place, WaitingFile* newText) {
  State& s = *state_;
  s.newText = newText;
  s.pageDirectory = place.directory.get();
  s.pageName = place.name;
  s.pagePath = place.stagedPath;
  s.pageFullPath = place.filePath;
  return s.stagePlace(place, newText != nullptr ? newText->waitingName() : place.name);
}

Status PageCommit::keepIndex(Status reason) {
  return state_->stageIntoIndex(nullptr, std::move(reason));
}

bool PageCommit::mayCommit() const { return !state_->refused; }

bool PageCommit::indexLocked() const { return state_->lock.held(); }

Status PageCommit::commit(const CommitSignature& signature, std::string_view message) {
  return state_->commitIndex(signature, message);
}

std::string PageCommit::commitId() const { return state_->commitHex; }

std::string PageCommit::branchName() const { return state_->branchShortName; }

Status PageCommit::readBlob(std::string_view id, std::string* bytes) const {
  git_odb* odb = state_->odb.get();
  git_oid oid;
  if (odb == nullptr || !isBlobId(id) || git_oid_fromstrn(&oid, id.data(), id.size()) != 0) {
    return Status::SystemFailure(ENOENT, "no blob " + std::string(id) + " in the repository");
  }
  git_odb_object* object = nullptr;
  int rc = git_odb_read(&object, odb, &oid);
  if (rc == GIT_ENOTFOUND) {
    return Status::SystemFailure(ENOENT, "no blob " + std::string(id) + " in the repository");
  }
  if (rc != 0) return libgit2Failure(rc);
  bool blob = git_odb_object_type(object) == GIT_OBJECT_BLOB;
  if (blob) {
    bytes->assign(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object));
  }
  git_odb_object_free(object);
  if (!blob) return Status::SystemFailure(ENOENT, std::string(id) + " is not a blob");
  return Status::OK();
}

void PageCommit::letGo() {
  const State& s = *state_;
  // Every file of a commit that moved its branch has its name by now: what
  // is left is descriptors, mappings and memory.
  if (s.commitHex.empty() || s.lock.held() || s.branch.held()) return;
  auto kept = std::make_unique<State>();
  kept->commitHex = s.commitHex;
  kept->branchShortName = s.branchShortName;
  kept->repository.commondir = s.repository.commondir;
  kept->repository.settings = s.repository.settings;
  state_ = std::move(kept);
}

Status PageCommit::foldPacks() {
  const OpenedRepository& repository = state_->repository;
  if (repository.commondir.empty() || repository.settings.packLimit <= 0 ||
      repository.settings.preciousObjects) {
    return Status::OK();
  }
  // A repository that takes fewer packs than a fold's worth folds them
  // before the pages' packs give way to loose objects.
  const size_t atLeast = std::min(kPacksToFold, static_cast<size_t>(repository.settings.packLimit));
  return foldSmallPacks(repository.commondir + std::string(kObjectsDirectory) + std::string(kPackDirectory),
                        repository.settings.sharedRepository, atLeast);
}

Status PageCommit::releaseIndex() { return state_->lock.unlock(); }

Status PageCommit::flushBranch() {
  if (state_->commitHex.empty()) return Status::OK();
  // Once: a flush that failed is not tried again.
  Status flushed = state_->batch.flush();
  state_->batch = DurableBatch();
  return flushed;
}

}  // namespace lindenmoor
