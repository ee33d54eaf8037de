#include "oxel_watcher/persistence.h"

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <system_error>
#include <thread>

#include "oxel_watcher/ignore_filter.h"
#include "oxel_watcher/log.h"
#include "oxel_watcher/path_utils.h"
#include "oxel_watcher/worker_status.h"
#include "tesscache/path_text.h"
#include "vorlane/platform/path_metadata.h"

namespace vorlane::watcher {

struct OwedTree {
  explicit OwedTree(std::string path) : folder(std::move(path)), after(folder + '/') {}

  std::string folder;
  // The recorded paths below the folder are looked at in order, a page per share: those after `after`.
  std::string after;
  bool recorded_done = false;
  std::optional<std::filesystem::recursive_directory_iterator> walk;  // begun once the recorded are done
  bool walk_done = false;
  // Entries taken from the walk for the share being written: kept until it commits.
  std::vector<std::pair<std::filesystem::path, bool>> found;
  // Where the share being written has got to in the recorded paths.
  std::string share_after;
  bool share_recorded_done = false;

  void share_committed() {
    after = std::move(share_after);
    recorded_done = share_recorded_done;
    found.clear();
  }
  void share_failed() {}  // `found` is tried again; the page of recorded paths is read again
  bool done() const { return recorded_done && found.empty() && walk_done; }
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// path -> what the last row written by the running envelope attempt said.
using EnvelopeTypes = std::unordered_map<std::string, RowState>;

// A page of the last rows below a folder, in path order: paths after ?1 and before "<folder>0" ('0'
// follows '/'), which the index on abs_path serves, at most ?3 of them. Columns: path, type, folder flag.
constexpr std::string_view kLastRowsAfter =
    "SELECT abs_path, event_type, {}, max(id) FROM file_events "
    "WHERE abs_path > ?1 AND abs_path < ?2 GROUP BY abs_path ORDER BY abs_path LIMIT ?3";
constexpr std::string_view kFolderFlag[] = {"is_directory"};

// The last row of one path: its type, folder flag, size and which file it recorded. A column the table
// lacks (an older build made it) reads NULL.
constexpr std::string_view kLastRowOf =
    "SELECT {} FROM file_events WHERE abs_path = ?1 ORDER BY id DESC LIMIT 1";
constexpr std::string_view kLastRowColumns[] = {"event_type",  "is_directory", "file_size",
                                                "file_device", "file_inode",   "file_mtime_ns"};

// Whether any row lies below a folder: paths after "<folder>/" and before "<folder>0".
constexpr std::string_view kAnyRowBelow =
    "SELECT 1 FROM file_events WHERE abs_path > ?1 AND abs_path < ?2 LIMIT 1";

// What the rows of a folder's reconciliation are classified as: an entry found on the disk, or a
// recorded one looked at again.
const WatchEvent kFoundFile{EventKind::kCreate, EventDetail::kFile, {}, false};
const WatchEvent kFoundFolder{EventKind::kCreate, EventDetail::kFolder, {}, false};
const WatchEvent kRecordedFile{EventKind::kRemove, EventDetail::kFile, {}, false};
const WatchEvent kRecordedFolder{EventKind::kRemove, EventDetail::kFolder, {}, false};

// The columns of a row, in the order insert_row gives their values.
constexpr std::string_view kEventColumns[] = {"ts",         "event_type",   "abs_path",     "rel_path",
                                              "basename",   "file_size",    "is_directory", "file_device",
                                              "file_inode", "file_mtime_ns"};

// Which file a row recorded: device and inode numbers, last-write time.
struct FileIdentity {
  std::optional<std::int64_t> device;
  std::optional<std::int64_t> inode;
  std::optional<std::int64_t> modified_ns;
};

// The prepared insert of the columns the table has (an older build's table may lack some, and one the
// identity columns could not be added to lacks those): for each of kEventColumns its parameter, or 0.
struct InsertStatement {
  Statement statement;
  std::array<int, std::size(kEventColumns)> place{};
};

Result<InsertStatement> prepare_insert(Connection& db) {
  const auto present = table_columns(db, "file_events");
  std::string names, places;
  std::array<int, std::size(kEventColumns)> place{};
  int next = 0;
  for (std::size_t i = 0; i < std::size(kEventColumns); ++i) {
    if (std::find(present.begin(), present.end(), kEventColumns[i]) == present.end()) continue;
    place[i] = ++next;
    names += fmt::format("{}{}", names.empty() ? "" : ", ", kEventColumns[i]);
    places += fmt::format("{}?{}", places.empty() ? "" : ", ", next);
  }
  auto statement = db.prepare(fmt::format("INSERT INTO file_events ({}) VALUES ({})", names, places));
  if (!statement) return std::unexpected(std::move(statement.error()));
  return InsertStatement{std::move(*statement), place};
}

Result<Statement> prepare_last_row(Connection& db) {
  return db.prepare(fmt::format(fmt::runtime(kLastRowOf), select_list(db, "file_events", kLastRowColumns)));
}

SqlValue optional_value(const std::optional<std::int64_t>& v) {
  if (v) return *v;
  return nullptr;
}

// One row through the prepared insert statement, which is left ready for the next.
Result<void> insert_row(InsertStatement& prepared, std::int64_t ts, std::string_view event_type,
                        const std::string& abs_path, const std::optional<std::string>& rel_path,
                        const std::string& basename, std::optional<std::int64_t> file_size, bool is_directory,
                        const FileIdentity& identity = {}) {
  SqlValue rel = nullptr;
  if (rel_path) rel = *rel_path;
  Statement& insert = prepared.statement;
  const SqlValue values[] = {SqlValue(ts),
                             SqlValue(std::string(event_type)),
                             SqlValue(abs_path),
                             std::move(rel),
                             SqlValue(basename),
                             optional_value(file_size),
                             SqlValue(std::int64_t{is_directory ? 1 : 0}),
                             optional_value(identity.device),
                             optional_value(identity.inode),
                             optional_value(identity.modified_ns)};
  Result<void> r;
  for (std::size_t i = 0; r && i < std::size(values); ++i)
    if (prepared.place[i] != 0) r = insert.bind(prepared.place[i], values[i]);
  if (r) {
    if (auto stepped = insert.step(); !stepped) r = std::unexpected(std::move(stepped.error()));
  }
  (void)insert.reset();
  if (!r) return r;
  log_debug(log_target::kDb, "✅ File event written: {} - {}", event_type, abs_path);
  return {};
}

// A folder that is not a symbolic link.
bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(st);
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

std::string basename_text(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || !tesscache::is_valid_utf8(name)) return {};
  return name;
}

std::optional<std::string> rel_text(const fs::path& path, const fs::path& root) {
  auto rel = relative_path_under_root(path, root);
  if (!rel) return std::nullopt;
  return tesscache::path_text(*rel);
}

void sort_unique(std::vector<fs::path>& paths) {
  tesscache::sort_unique_paths(paths);
}

bool contains_path(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(),
                     [&](const fs::path& x) { return tesscache::paths_equal(x, p); });
}

Millis doubled(Millis d, Millis cap) {
  return std::min(d > Millis::max() / 2 ? Millis::max() : d * 2, cap);
}

// The folders that the policies cover inside the watch roots: a policy's root when it lies in or at a
// watch root, otherwise every watch root that lies in or at it; sorted, without repeats.
std::vector<fs::path> covered_roots(std::span<const CoveredCorpusPolicy> policies,
                                    const std::vector<fs::path>& watch_roots) {
  std::vector<fs::path> list;
  for (const auto& policy : policies) {
    const bool inside = std::any_of(watch_roots.begin(), watch_roots.end(),
                                    [&](const fs::path& w) { return path_has_root_prefix(policy.root, w); });
    if (inside) {
      list.push_back(policy.root);
    } else {
      for (const auto& w : watch_roots) {
        if (path_has_root_prefix(w, policy.root)) list.push_back(w);
      }
    }
  }
  sort_unique(list);
  return list;
}

// One event path on its way to a row.
struct PathRow {
  const WatchEvent* event = nullptr;
  const fs::path* path = nullptr;
  bool recorded = false;  // it has a watch root and the filter keeps it
  std::string_view type;  // "create", "change" or "unlink"
  std::string abs;
  std::optional<std::string> rel;
  std::string base;
  std::optional<std::int64_t> size;
  FileIdentity identity;
  bool is_dir = false;
  // Its state could not be read (a folder on the way may not be searched): no row; the watch root it lies
  // under is rescanned once the path can be read again.
  const fs::path* unreadable_under = nullptr;

  RowState state() const {
    return RowState{std::string(type), size, identity.modified_ns, identity.device, identity.inode};
  }
};

// Entries below a moved folder looked at per transaction: small enough that an envelope waiting behind
// a share is not held up noticeably.
constexpr std::size_t kOwedEntriesPerShare = 1024;

// Event paths classified per share of the workers: enough that a share outweighs handing it over.
constexpr std::size_t kPathsPerShare = 256;

std::size_t shares_for(std::size_t paths) {
  return std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), paths / kPathsPerShare);
}

// What one iteration works with: copies taken before the database is touched.
struct Inputs {
  std::vector<CoveredCorpusPolicy> policies;
  UserExclusionList exclusions;
};

// Ends the open transaction: committed when `result` holds, rolled back when it or the commit failed.
Result<void> commit_or_roll_back(Connection& db, Result<void> result) {
  if (result) {
    if (auto commit = db.execute("COMMIT"); !commit) {
      result = fail(fmt::format("commit event batch: {}", commit.error().message()));
    }
  }
  if (!result) {
    if (auto rollback = db.execute("ROLLBACK"); !rollback) {
      log_error(log_target::kWatcher, "[OxelWatcher] rollback failed after a failed envelope: {}",
                rollback.error().message());
    }
  }
  return result;
}

// The policies in force and the user exclusions, copied so that their locks are held only briefly.
Task<Inputs> current_inputs(ConsumerContext& ctx) {
  Inputs in;
  in.policies = co_await current_policies(ctx.policy_cache);
  {
    auto read = co_await ctx.user_exclusions->lock.read();
    in.exclusions = ctx.user_exclusions->value;
  }
  co_return in;
}

// Classifies paths and writes their rows, with the echo checks against the paths' last rows.
class RowWriter {
 protected:
  explicit RowWriter(ConsumerContext& ctx) : ctx_(ctx) {
    for (const auto& root : *ctx_.roots) root_components_.emplace_back(root);
  }

  static std::string_view recorded_kind_type(EventKind kind) {
    switch (kind) {
      case EventKind::kCreate:
        return "create";
      case EventKind::kModify:
        return "change";
      case EventKind::kRemove:
        return "unlink";
      default:
        return {};
    }
  }

  // The row's covering root, filter decision and values; safe to run for several rows at once.
  void classify(PathRow& row, const Inputs& in) const {
    const WatchEvent& event = *row.event;
    const fs::path& path = *row.path;
    bool event_dir = false;
    if (event.kind == EventKind::kModify) {
      // The notifier says whether a folder was renamed; by now it may have moved on, so that neither
      // path reads as a folder any more.
      if (event.detail == EventDetail::kRename && event.paths.size() >= 2) {
        event_dir = event.folder || std::any_of(event.paths.begin(), event.paths.end(), is_real_folder);
      }
    } else {
      event_dir = event.detail == EventDetail::kFolder;
    }
    PathComponents components(path);
    const auto* root = deepest_covering_root(components, root_components_);
    if (root == nullptr) {
      log_debug(log_target::kWatcher, "No watch root for event path: {}", components.text());
      return;
    }
    // One metadata read per path serves the filter and the row.
    const auto meta = platform::read_path_metadata(path);
    if (meta.unreadable) {
      log_debug(log_target::kWatcher, "Cannot look at event path: {}", components.text());
      row.unreadable_under = &(*ctx_.roots)[static_cast<std::size_t>(root - root_components_.data())];
      return;
    }
    const bool directory_like = event_dir || !meta.exists || meta.is_folder || meta.is_symlink;
    std::string rel = components.relative_text(*root);
    if (should_ignore_path_texts(path, components.text(), rel, in.exclusions, in.policies, directory_like,
                                 ctx_.data_root)) {
      log_debug(log_target::kWatcher, "Ignoring path: {}", components.text());
      return;
    }
    row.recorded = true;
    row.type = !meta.exists                       ? "unlink"
               : event.kind == EventKind::kRemove ? "create"  // removed, then made again
                                                  : recorded_kind_type(event.kind);
    row.abs = std::move(components).take_text();
    row.rel = std::move(rel);
    row.base = basename_text(path);
    if (row.type != "unlink") {
      row.size = meta.length;
      row.identity = FileIdentity{meta.device, meta.inode, meta.modified_ns};
    }
    row.is_dir = meta.is_real_folder || event_dir;
  }

  // The echo checks and the row of one classified path, inside the open transaction.
  Result<void> write_row(InsertStatement& insert, PathRow& row, EnvelopeTypes& keys,
                         std::vector<FileEvent>& written) {
    if (!row.recorded) return {};
    const std::string_view type = row.type;
    RowState state = row.state();
    if (const auto mine = keys.find(row.abs); mine != keys.end()) {
      if (mine->second == state) {
        log_debug(log_target::kWatcher, "Echo suppressed (same envelope): {} - {}", type, row.abs);
        return {};
      }
    } else if (echoes_last_row(row.abs, state)) {
      log_debug(log_target::kWatcher, "Echo suppressed: {} - {}", type, row.abs);
      return {};
    }
    const std::int64_t ts = unix_millis_now();
    if (auto r = insert_row(insert, ts, type, row.abs, row.rel, row.base, row.size, row.is_dir, row.identity);
        !r)
      return r;
    keys[row.abs] = std::move(state);
    log_debug(log_target::kWatcher, "File event: {} - {}", type, row.abs);
    written.push_back(
        FileEvent{ts, std::string(type), std::move(row.abs), std::move(row.rel), row.size, row.is_dir});
    return {};
  }

  // Records what the path's last row said, written at `at`. Caller holds the echo map's mutex.
  void remember_row(const std::string& abs, RowState state, Clock::time_point at) {
    ctx_.echo_map->entries[abs] = EchoMap::Entry{std::move(state), at};
    ctx_.echo_map->order.emplace_back(at, abs);
  }

  // Records the rows a committed transaction wrote.
  void remember_rows(EnvelopeTypes& keys) {
    std::lock_guard lock(ctx_.echo_map->mutex);
    const auto now = Clock::now();
    for (auto& [path, state] : keys) remember_row(path, std::move(state), now);
  }

  // Whether the path's last row, written less than the echo window ago, said the same as `state`.
  bool echoes_last_row(const std::string& abs, const RowState& state) {
    std::lock_guard lock(ctx_.echo_map->mutex);
    auto& entries = ctx_.echo_map->entries;
    auto& order = ctx_.echo_map->order;
    const auto now = Clock::now();
    while (!order.empty() && order.front().first <= now &&
           now - order.front().first >= ctx_.timing.echo_window) {
      const auto it = entries.find(order.front().second);
      if (it != entries.end() && it->second.at == order.front().first)
        entries.erase(it);  // not rewritten since
      order.pop_front();
    }
    const auto it = entries.find(abs);
    return it != entries.end() && it->second.state == state;
  }

  // Writes the next share of the rows owed below `tree`'s folder inside the open transaction, looking at
  // no more than `budget` entries (what it looked at is taken off). The tree's progress counts once the
  // transaction commits (share_committed).
  Result<void> write_share(Connection& db, InsertStatement& insert, OwedTree& tree, const Inputs& in,
                           EnvelopeTypes& keys, std::vector<FileEvent>& written, std::size_t& budget) {
    tree.share_after = tree.after;
    tree.share_recorded_done = tree.recorded_done;
    if (!tree.recorded_done && budget > 0) {
      if (auto r = write_gone(db, insert, tree, in, keys, written, budget); !r) return r;
    }
    if (!tree.share_recorded_done) return {};
    // Then what is there now. The entries of a share are kept until it commits, to be tried again.
    if (tree.found.empty()) {
      find_entries(tree, in, budget);
    } else {
      budget -= std::min(budget, tree.found.size());
    }
    if (tree.found.empty()) return {};
    auto last_row = prepare_last_row(db);
    if (!last_row) return std::unexpected(std::move(last_row.error()));
    for (const auto& [path, is_dir] : tree.found) {
      PathRow row;
      row.event = is_dir ? &kFoundFolder : &kFoundFile;
      row.path = &path;
      classify(row, in);
      if (!row.recorded || row.type == "unlink") continue;
      auto agrees = agrees_with_last_row(*last_row, row);
      if (!agrees) return std::unexpected(std::move(agrees.error()));
      if (*agrees) continue;
      if (auto r = write_row(insert, row, keys, written); !r) return r;
    }
    return {};
  }

  // "unlink" for the recorded paths of the next page that are gone.
  Result<void> write_gone(Connection& db, InsertStatement& insert, OwedTree& tree, const Inputs& in,
                          EnvelopeTypes& keys, std::vector<FileEvent>& written, std::size_t& budget) {
    auto query =
        db.prepare(fmt::format(fmt::runtime(kLastRowsAfter), select_list(db, "file_events", kFolderFlag)));
    if (!query) return std::unexpected(std::move(query.error()));
    if (auto b = query->bind_all(
            {SqlValue(tree.after), SqlValue(tree.folder + '0'), SqlValue(static_cast<std::int64_t>(budget))});
        !b) {
      return b;
    }
    std::vector<std::pair<fs::path, bool>> live;  // with its folder flag
    std::size_t paged = 0;
    for (;;) {
      auto stepped = query->step();
      if (!stepped) return std::unexpected(std::move(stepped.error()));
      if (!*stepped) break;
      ++paged;
      tree.share_after = query->column_text(0).value_or("");
      if (query->column_text(1).value_or("") == "unlink") continue;
      live.emplace_back(tree.share_after, query->column_int64(2) != 0);
    }
    tree.share_recorded_done = paged < budget;
    budget -= paged;
    for (const auto& [path, is_dir] : live) {
      PathRow row;
      row.event = is_dir ? &kRecordedFolder : &kRecordedFile;
      row.path = &path;
      classify(row, in);
      if (!row.recorded || row.type != "unlink") continue;
      if (auto r = write_row(insert, row, keys, written); !r) return r;
    }
    return {};
  }

  // Whether the path's last row says what the classified row does: live, of the same kind, the same file
  // (device and inode) and, for a file, of the same size and last-write time. A file put in another's
  // place under the same name (a folder swapped for one with the same names) is another file even when
  // its size is the same. A last row that does not say which file it recorded (written before the table
  // had the columns) cannot agree. A live last row that does not agree makes the row a "change".
  static Result<bool> agrees_with_last_row(Statement& last_row, PathRow& row) {
    auto bound = last_row.bind_all({SqlValue(row.abs)});
    Result<bool> stepped = bound ? last_row.step() : Result<bool>(std::unexpected(std::move(bound.error())));
    bool agrees = false;
    if (stepped && *stepped && last_row.column_text(0).value_or("") != "unlink") {
      const auto column = [&](int i) {
        return last_row.column_is_null(i) ? std::nullopt
                                          : std::optional<std::int64_t>(last_row.column_int64(i));
      };
      const bool was_dir = last_row.column_int64(1) != 0;
      const FileIdentity recorded{column(3), column(4), column(5)};
      const bool same_file = recorded.device && recorded.inode && recorded.device == row.identity.device &&
                             recorded.inode == row.identity.inode;
      agrees = was_dir == row.is_dir && same_file &&
               (row.is_dir || (column(2) == row.size && recorded.modified_ns == row.identity.modified_ns));
      if (!agrees) row.type = "change";
    }
    (void)last_row.reset();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    return agrees;
  }

  // Takes up to `budget` entries from the walk of the folder (begun when first needed), not descending
  // into folders that the filter drops; what it took is taken off `budget`.
  void find_entries(OwedTree& tree, const Inputs& in, std::size_t& budget) {
    if (tree.walk_done) return;
    std::error_code ec;
    if (!tree.walk) {
      if (!is_real_folder(tree.folder)) {
        tree.walk_done = true;
        return;
      }
      tree.walk.emplace(fs::path(tree.folder), fs::directory_options::skip_permission_denied, ec);
      if (ec) {
        tree.walk_done = true;
        return;
      }
    }
    auto& it = *tree.walk;
    for (; budget > 0 && it != fs::recursive_directory_iterator(); it.increment(ec), --budget) {
      if (ec) break;
      std::error_code sec;
      const bool is_dir = fs::is_directory(it->symlink_status(sec));
      if (is_dir) {
        PathRow row;
        row.event = &kFoundFolder;
        row.path = &it->path();
        classify(row, in);
        if (!row.recorded) {
          it.disable_recursion_pending();  // an ignored folder: nothing below it is recorded
          continue;
        }
      }
      tree.found.emplace_back(it->path(), is_dir);
    }
    if (ec || it == fs::recursive_directory_iterator()) {
      tree.walk_done = true;
      tree.walk.reset();
    }
  }

  ConsumerContext& ctx_;
  std::vector<PathComponents> root_components_;  // of the registered watch roots, in their order
};

class EnvelopeWriter : RowWriter {
 public:
  EnvelopeWriter(const WatcherEnvelope& envelope, ConsumerContext& ctx)
      : RowWriter(ctx), envelope_(envelope) {}

  Task<std::vector<FileEvent>> run() {
    const auto& roots = *ctx_.roots;
    bool rescan = false;
    for (const auto& event : envelope_.events) {
      rescan = rescan || event.rescan;
      if (!event.rescan) continue;
      for (const auto& path : event.paths) {
        if (const auto* root = deepest_covering_root(path, roots)) rescan_roots_.push_back(*root);
      }
    }
    // Roots whose paths could not be looked at before: rescanned with this envelope once they can be.
    take_readable_owed_roots();
    rescan = rescan || !rescan_roots_.empty();
    sort_unique(rescan_roots_);

    int exact_attempts = 0;
    bool reconciling = false;
    bool exact_committed = false;
    Millis delay = ctx_.timing.initial_retry;
    for (;;) {
      co_await check_corpus_policy_sources(ctx_.policy_cache);
      const Inputs in = co_await current_inputs(ctx_);
      if (!reconciling && !exact_committed) {
        ++exact_attempts;
        auto exact = co_await exact_attempt(in);
        if (exact) {
          written_ = std::move(*exact);
          if (!rescan) co_return std::move(written_);
          // The committed rows stay: a failing reconciliation from here on is retried alone.
          exact_committed = true;
        } else if (exact_attempts < ctx_.timing.exact_attempts) {
          log_warn(log_target::kWatcher,
                   "Ordered watcher batch persistence failed (attempt {}/{}): {}; retrying in {}ms",
                   exact_attempts, ctx_.timing.exact_attempts, exact.error().chain(), delay.count());
          co_await sleep_for(delay);
          delay = doubled(delay, ctx_.timing.max_retry);
          continue;
        } else {
          log_error(
              log_target::kWatcher,
              "Ordered watcher batch exact persistence failed after {} attempts: {}; retaining the envelope "
              "until root reconciliation is durable",
              exact_attempts, exact.error().chain());
          reconciling = true;
          collect_affected_roots(in);
        }
      }
      auto reconciled = co_await reconcile(in, reconciling ? affected_roots_ : rescan_roots_);
      if (reconciled) {
        std::erase_if(ctx_.unreadable_paths,
                      [&](const auto& entry) { return contains_path(persisted_roots_, entry.first); });
        co_return std::move(written_);
      }
      log_error(log_target::kWatcher,
                "Ordered watcher reconciliation persistence failed: {}; retaining the envelope and retrying "
                "in {}ms",
                reconciled.error().chain(), delay.count());
      co_await sleep_for(delay);
      delay = doubled(delay, ctx_.timing.max_retry);
    }
  }

 private:
  // The watch roots of the envelope's paths that the ignore filter keeps.
  void collect_affected_roots(const Inputs& in) {
    for (const auto& event : envelope_.events) {
      if (event.rescan) continue;
      const bool event_dir = event.detail == EventDetail::kFolder;
      for (const auto& path : event.paths) {
        const auto* root = deepest_covering_root(path, *ctx_.roots);
        if (root == nullptr) continue;
        if (should_ignore_path(path, *root, in.exclusions, in.policies, event_dir, ctx_.data_root)) continue;
        affected_roots_.push_back(*root);
      }
    }
    sort_unique(affected_roots_);
  }

  Task<Result<std::vector<FileEvent>>> exact_attempt(const Inputs& in) {
    auto db = co_await ctx_.database->lock();
    EnvelopeTypes keys;
    std::vector<FileEvent> written;
    keys.reserve(envelope_.events.size());
    written.reserve(envelope_.events.size());
    (void)db->execute("ROLLBACK");
    if (auto begin = db->execute("BEGIN IMMEDIATE"); !begin) {
      co_return fail(fmt::format("begin event batch: {}", begin.error().message()));
    }
    // Everything about a path but its echo checks and its row needs only the file system: worked out
    // for the whole envelope at once, spread over the run time's workers.
    std::vector<PathRow> rows = path_rows();
    co_await run_in_shares(rows.size(), shares_for(rows.size()), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) classify(rows[i], in);
    });
    Result<void> result;
    std::vector<std::shared_ptr<OwedTree>> moved;  // folders the envelope moved or removed
    // One statement for the whole envelope.
    auto insert = prepare_insert(*db);
    auto rows_below = db->prepare(kAnyRowBelow);
    if (insert && rows_below) {
      for (auto& row : rows) {
        auto moves = moves_folder_tree(*rows_below, row);
        if (!moves) {
          result = std::unexpected(std::move(moves.error()));
          break;
        }
        if (*moves) moved.push_back(std::make_shared<OwedTree>(row.abs));
        result = write_row(*insert, row, keys, written);
        if (!result) break;
      }
      // The trees below them: as much as one share holds in this transaction, the rest owed.
      std::size_t budget = kOwedEntriesPerShare;
      for (auto& tree : moved) {
        if (!result) break;
        result = write_share(*db, *insert, *tree, in, keys, written, budget);
      }
    } else {
      result = std::unexpected(std::move(insert ? rows_below.error() : insert.error()));
    }
    if (result = commit_or_roll_back(*db, std::move(result)); !result) {
      co_return std::unexpected(std::move(result.error()));
    }
    remember_rows(keys);
    for (const auto& row : rows) {
      if (row.unreadable_under != nullptr) owe_rescan(*row.unreadable_under, *row.path);
    }
    for (auto& tree : moved) {
      tree->share_committed();
      if (!tree->done()) ctx_.owed_trees.push_back(std::move(tree));
    }
    co_return std::move(written);
  }

  // The envelope's event paths that may get a row, in order: those of the events of a recorded kind.
  std::vector<PathRow> path_rows() const {
    std::vector<PathRow> rows;
    rows.reserve(envelope_.events.size());
    for (const auto& event : envelope_.events) {
      if (event.rescan || recorded_kind_type(event.kind).empty()) continue;
      for (const auto& path : event.paths) {
        auto& row = rows.emplace_back();
        row.event = &event;
        row.path = &path;
      }
    }
    return rows;
  }

  // A folder removed, or renamed (either of its paths): what was recorded below it and what is there now
  // may differ in any entry, while the notifier reports only the folder. The notifier says which entries
  // are folders; a path removed or renamed with rows below it is one as well, whatever the event says.
  static Result<bool> moves_folder_tree(Statement& rows_below, const PathRow& row) {
    if (!row.recorded) return false;
    const WatchEvent& event = *row.event;
    const bool removed = event.kind == EventKind::kRemove;
    const bool renamed = event.kind == EventKind::kModify && event.detail == EventDetail::kRename;
    if (!removed && !renamed) return false;
    if ((removed && event.detail == EventDetail::kFolder) || (renamed && row.is_dir)) return true;
    auto bound = rows_below.bind_all({SqlValue(row.abs + '/'), SqlValue(row.abs + '0')});
    Result<bool> below = bound ? rows_below.step() : Result<bool>(std::unexpected(std::move(bound.error())));
    (void)rows_below.reset();
    return below;
  }

  // The path could not be looked at: the watch root it lies under is rescanned once it can be.
  void owe_rescan(const fs::path& root, const fs::path& path) {
    auto& owed = ctx_.unreadable_paths;
    const bool known = std::any_of(owed.begin(), owed.end(), [&](const auto& entry) {
      return tesscache::paths_equal(entry.first, root);
    });
    if (!known) owed.emplace_back(root, path);
  }

  // The roots owed a rescan whose path can be looked at again.
  void take_readable_owed_roots() {
    for (const auto& [root, path] : ctx_.unreadable_paths) {
      if (!platform::read_path_metadata(path).unreadable) rescan_roots_.push_back(root);
    }
  }

  Task<Result<void>> reconcile(const Inputs& in, const std::vector<fs::path>& required) {
    const auto& roots = *ctx_.roots;
    std::vector<fs::path> list = covered_roots(in.policies, roots);
    list.insert(list.end(), required.begin(), required.end());
    sort_unique(list);
    if (list.empty()) {
      log_warn(log_target::kWatcher,
               "The file-system notifier requested a rescan, but no covered corpus roots are cached");
      co_return Result<void>{};
    }
    for (const auto& r : list) {
      if (contains_path(persisted_roots_, r)) continue;
      const auto* covering = deepest_covering_root(r, roots);
      if (covering == nullptr) continue;
      if (!contains_path(required, r) &&
          should_ignore_path(r, *covering, in.exclusions, in.policies, true, ctx_.data_root)) {
        continue;
      }
      const std::string type = metadata_readable(r) ? "change" : "unlink";
      const std::string abs = tesscache::path_text(r);
      const auto rel = rel_text(r, *covering);
      const std::string base = basename_text(r);
      {
        auto db = co_await ctx_.database->lock();
        if (auto ins = insert_file_event(*db, type, abs, rel, base, std::nullopt, true); !ins) {
          co_return std::unexpected(std::move(ins.error()));
        }
      }
      {
        // A later row that says the same is an echo of this one; one that says otherwise is not.
        std::lock_guard lock(ctx_.echo_map->mutex);
        remember_row(abs, RowState{type, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                     Clock::now());
      }
      written_.push_back(FileEvent{unix_millis_now(), type, abs, rel, std::nullopt, true});
      persisted_roots_.push_back(r);
    }
    for (const auto& r : required) {
      if (!contains_path(persisted_roots_, r)) {
        co_return fail(fmt::format("required watcher reconciliation root was not persisted: {}",
                                   tesscache::path_text(r)));
      }
    }
    co_return Result<void>{};
  }

  const WatcherEnvelope& envelope_;
  std::vector<fs::path> affected_roots_;
  std::vector<fs::path> rescan_roots_;
  std::vector<fs::path> persisted_roots_;
  std::vector<FileEvent> written_;
};

// Brings the last rows below moved or removed folders in line with the disk, a bounded share per
// transaction: first "unlink" for every recorded entry that is gone, then a row for every entry found there
// whose last row does not say what is there now (none, "unlink", a file for a folder or the other way
// round, another size). A folder swapped in place, or moved out and another moved in, leaves files that are
// gone with live rows and files of the same names with the old ones' rows. Every row is classified
// when it is written, so rows written for the same paths by envelopes in between are never overtaken by an
// older look at the disk.
class OwedTreeWriter : RowWriter {
 public:
  explicit OwedTreeWriter(ConsumerContext& ctx) : RowWriter(ctx) {}

  // Waits (retrying) as long as the database cannot be written.
  Task<std::vector<FileEvent>> run() {
    Millis delay = ctx_.timing.initial_retry;
    for (;;) {
      const Inputs in = co_await current_inputs(ctx_);
      auto written = co_await attempt(*ctx_.owed_trees.front(), in);
      if (written) co_return std::move(*written);
      log_warn(log_target::kWatcher, "Rows below a moved folder could not be written: {}; retrying in {}ms",
               written.error().chain(), delay.count());
      co_await sleep_for(delay);
      delay = doubled(delay, ctx_.timing.max_retry);
    }
  }

 private:
  Task<Result<std::vector<FileEvent>>> attempt(OwedTree& tree, const Inputs& in) {
    auto db = co_await ctx_.database->lock();
    (void)db->execute("ROLLBACK");
    if (auto begin = db->execute("BEGIN IMMEDIATE"); !begin) {
      co_return fail(fmt::format("begin event batch: {}", begin.error().message()));
    }
    EnvelopeTypes keys;
    std::vector<FileEvent> written;
    std::size_t budget = kOwedEntriesPerShare;
    Result<void> result;
    if (auto insert = prepare_insert(*db); insert) {
      result = write_share(*db, *insert, tree, in, keys, written, budget);
    } else {
      result = std::unexpected(std::move(insert.error()));
    }
    if (result = commit_or_roll_back(*db, std::move(result)); !result) {
      tree.share_failed();
      co_return std::unexpected(std::move(result.error()));
    }
    remember_rows(keys);
    tree.share_committed();
    if (tree.done()) ctx_.owed_trees.pop_front();
    co_return std::move(written);
  }
};

}  // namespace

Result<void> insert_file_event(Connection& db, const std::string& event_type, const std::string& abs_path,
                               const std::optional<std::string>& rel_path, const std::string& basename,
                               std::optional<std::int64_t> file_size, bool is_directory) {
  auto insert = prepare_insert(db);
  if (!insert) return std::unexpected(std::move(insert.error()));
  return insert_row(*insert, unix_millis_now(), event_type, abs_path, rel_path, basename, file_size,
                    is_directory);
}

Task<std::vector<FileEvent>> persist_watcher_envelope(const WatcherEnvelope& envelope,
                                                      ConsumerContext& context) {
  EnvelopeWriter writer(envelope, context);
  co_return co_await writer.run();
}

bool owes_tree_rows(const ConsumerContext& context) {
  return !context.owed_trees.empty();
}

Task<std::vector<FileEvent>> persist_owed_tree_rows(ConsumerContext& context) {
  if (context.owed_trees.empty()) co_return std::vector<FileEvent>{};
  OwedTreeWriter writer(context);
  co_return co_await writer.run();
}

Result<std::vector<FileEvent>> write_rescan_rows(Connection& db, const std::vector<fs::path>& folders,
                                                 const std::vector<fs::path>& watch_roots) {
  auto insert = prepare_insert(db);
  if (!insert) return std::unexpected(std::move(insert.error()));
  std::vector<FileEvent> written;
  for (const auto& folder : folders) {
    const std::string type = metadata_readable(folder) ? "change" : "unlink";
    const std::string abs = tesscache::path_text(folder);
    const auto* root = deepest_covering_root(folder, watch_roots);
    const auto rel = root != nullptr ? rel_text(folder, *root) : std::nullopt;
    const std::int64_t ts = unix_millis_now();
    if (auto r = insert_row(*insert, ts, type, abs, rel, basename_text(folder), std::nullopt, true); !r)
      return std::unexpected(std::move(r.error()));
    written.push_back(FileEvent{ts, type, abs, rel, std::nullopt, true});
  }
  return written;
}

std::vector<fs::path> policy_rescan_folders(std::span<const CoveredCorpusPolicy> before,
                                            std::span<const CoveredCorpusPolicy> after,
                                            const std::vector<fs::path>& watch_roots) {
  std::vector<CoveredCorpusPolicy> changed;
  for (const auto& policy : after) {
    if (std::find(before.begin(), before.end(), policy) == before.end()) changed.push_back(policy);
  }
  return covered_roots(changed, watch_roots);
}

std::vector<WatchEvent> newly_covered_entries(std::span<const CoveredCorpusPolicy> before,
                                              std::span<const CoveredCorpusPolicy> after,
                                              const std::vector<fs::path>& watch_roots,
                                              const UserExclusionList& exclusions, const fs::path& data_root,
                                              std::stop_token stop) {
  std::vector<WatchEvent> events;
  std::set<std::string> reported;  // covered folders may nest
  // Reports the entry when the new list keeps it and the old one dropped it; true when the walk goes on
  // below it (a folder the new list keeps).
  const auto visit = [&](const fs::path& path, bool is_dir, bool is_link) {
    const auto* root = deepest_covering_root(path, watch_roots);
    if (root == nullptr) return false;
    const bool directory_like = is_dir || is_link;
    if (should_ignore_known_path(path, *root, exclusions, after, directory_like, data_root)) return false;
    if (should_ignore_known_path(path, *root, exclusions, before, directory_like, data_root) &&
        reported.insert(tesscache::path_text(path)).second) {
      events.push_back(
          WatchEvent{EventKind::kCreate, is_dir ? EventDetail::kFolder : EventDetail::kFile, {path}, false});
    }
    return is_dir;
  };
  for (const auto& top : policy_rescan_folders(before, after, watch_roots)) {
    if (stop.stop_requested()) break;
    if (!is_real_folder(top) || !visit(top, true, false)) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator() && !stop.stop_requested(); it.increment(ec)) {
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      const bool is_dir = fs::is_directory(st);
      if (!visit(it->path(), is_dir, fs::is_symlink(st)) && is_dir) it.disable_recursion_pending();
    }
  }
  return events;
}

}  // namespace vorlane::watcher
