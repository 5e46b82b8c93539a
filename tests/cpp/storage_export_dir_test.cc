// Writing an export into a folder it shares with earlier exports, other
// exports and imports, and the user's files: what an export owns there (its
// files at the top, the lineage files it wrote, nothing else), the swap that
// a failure, a kill or a power cut never leaves half-done, staging
// directories a killed export left, and the folder's lock (fallback file,
// the stop test of a wait, forks).
#include "reports/export_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "engine/lockfile.h"
#include "engine/portability.h"
#include "support/export_files.h"
#include "support/fault_fs.h"
#include "support/passthrough_fs.h"
#include "trust/chain.h"

namespace halvane {
namespace {

using testing::file_of;
using testing::kAcme;
using testing::paths_of;
using testing::read_file;
using testing::rec;
using testing::TempDir;
using testing::tree_of;

// Tenant acme's export (two roots and a child, and the chain link of a
// record it leaves out) and tenant beta's (one root, nothing left out).
ExportBundle acme_bundle(ExportFormat format) {
  CausalRecord left_out = rec("dddddddd", 4);
  left_out.chain_hash = ChainHash{};
  return render_projection(kAcme,
                           {rec("aaaaaaaa", 1), rec("bbbbbbbb", 2),
                            rec("aaaaaaab", 3, 0, {rec("aaaaaaaa", 1).event_id})},
                           true, format, {*purged_link_of(left_out)});
}
ExportBundle beta_bundle(ExportFormat format) {
  CausalRecord r = rec("cccccccc", 5);
  r.tenant_id = TenantId("beta");
  return render_projection(TenantId("beta"), {r}, true, format);
}

// A staging directory's name as an export gives it.
const std::string kLeftStaging = ".export-staging-0b0e1d2c-3f4a-4b5c-8d6e-7f8091a2b3c4";

// Files of the directory an export does not own (directories with a
// trailing '/'): beside its files (a folder only named like a staging
// directory too), and also among its lineage files, where only the files an
// export wrote are an export's, whatever the others are named.
const std::map<std::string, std::string> kForeign = {
    {"notes.txt", "mine"},
    {"drafts/", ""},
    {"drafts/plan.md", "plan"},
    {".export-staging-backup-2024/", ""},
    {".export-staging-backup-2024/precious.txt", "precious"}};
const std::map<std::string, std::string> kForeignInLineage = {
    {"notes.txt", "mine"},
    {"drafts/", ""},
    {"drafts/plan.md", "plan"},
    {".export-staging-backup-2024/", ""},
    {".export-staging-backup-2024/precious.txt", "precious"},
    {"lineage/", ""},
    {"lineage/deadbeef.md", "my notes"},
    {"lineage/20240115.md", "# Lineage `20240115`\n\na diary"},
    {"lineage/cafe0001.md", "# Lineage `cafe0001`\n\n_tenant: `acme`_\n\nno projection line"},
    {"lineage/12345678-1234-1234-1234-123456789abc.md", "named like a whole id"},
    // An export's header, but naming another root than the file's name.
    {"lineage/cafe0002.md", lineage_header("aaaaaaaa", "acme") + "copied by hand"},
    // Zero bytes for longer than a header, then the user's text.
    {"lineage/0badf00d.md", std::string(4096, '\0') + "my notes"},
    {"lineage/mine.md", "my notes"},
    {"lineage/AAAAAAAA.md", "upper case"},
    {"lineage/aaaaaaa.md", "seven digits"},
    {"lineage/aaaaaaaa.txt", "another ending"},
    {"lineage/mine/", ""},
    {"lineage/mine/a.txt", "a"},
    {"lineage/0123abcd.md/", ""},  // a directory named like a lineage file
    {"lineage/0123abcd.md/x", "x"},
};

void add_files(const std::filesystem::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    if (rel.ends_with("/")) {
      std::filesystem::create_directories(dir / rel);
    } else {
      std::filesystem::create_directories((dir / rel).parent_path());
      std::ofstream(dir / rel) << content;
    }
  }
}
void add_foreign_files(const std::filesystem::path& dir) { add_files(dir, kForeignInLineage); }

TEST(ExportWrite, LineageFileNames) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"0123abcd.md", true},
      {"01234567-89ab-7def-8000-000000000001.md", true},
      {"0123ABCD.md", false},
      {"01234567-89AB-7DEF-8000-000000000001.md", false},
      {"0123456789ab7def8000000000000001.md", false},
      {"0123abc.md", false},
      {"0123abcde.md", false},
      {"0123abcg.md", false},
      {"0123abcd.txt", false},
      {"0123abcd", false},
      {"0123abcd.md.md", false},
      {".md", false},
      {"mine.md", false},
  };
  for (const auto& [name, want] : table) EXPECT_EQ(is_export_lineage_name(name), want) << name;
}

TEST(ExportWrite, LineageFilesAreTheExportsByTheirContent) {
  const std::string id = "01234567-89ab-7def-8000-000000000001";
  const std::string header = lineage_header("0123abcd", "acme");
  struct Case {
    std::string name;
    std::string head;
    bool exports;
  };
  const std::vector<Case> table = {
      {"0123abcd.md", header + "- **[0] `0123abcd`**\n", true},
      {"0123abcd.md", header, true},
      {id + ".md", lineage_header(id, "Team_7-b"), true},
      {"0123abcd.md", lineage_header("0123abcd", std::string(128, 'x')), true},
      // What a power cut leaves of a lineage file, which is not synced.
      {"0123abcd.md", "", true},
      {"0123abcd.md", std::string(200, '\0'), true},
      {"0123abcd.md", "my notes", false},
      {"0123abcd.md", std::string(200, '\0') + "x", false},
      {"0123abcd.md", lineage_header("0123abce", "acme"), false},
      {"0123abcd.md", lineage_header(id, "acme"), false},
      {"0123abcd.md", lineage_header("0123abcd", "no spaces"), false},
      {"0123abcd.md", lineage_header("0123abcd", std::string(129, 'x')), false},
      {"0123abcd.md", lineage_header("0123abcd", ""), false},
      {"0123abcd.md", header.substr(0, header.size() - 1), false},
      {"0123abcd.md", "\n" + header, false},
      {"0123ABCD.md", lineage_header("0123ABCD", "acme"), false},
      {"0123abcd.txt", "", false},
      {"notes.md", "", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name + ": " + c.head.substr(0, 40));
    EXPECT_EQ(is_export_lineage_file(c.name, c.head), c.exports);
  }
  EXPECT_EQ(export_lineage_head_size(),
            lineage_header(id, std::string(128, 'x')).size());

  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {".export-staging-" + id, true},
           {".export-staging-01234567-89AB-7DEF-8000-000000000001", false},
           {".export-staging-backup-2024", false},
           {".export-staging-", false},
           {".export-staging-" + id + "x", false},
           {"export-staging-" + id, false}}) {
    EXPECT_EQ(is_export_staging_name(name), want) << name;
  }
}

// A file at a path the new export writes is replaced, whoever wrote it; a
// failed export puts it back. With another file of the user's in lineage/
// (the export's files move one by one) and without (lineage/ moves whole).
TEST(ExportWrite, AFileAtAPathTheExportWritesIsReplacedAndPutBackOnFailure) {
  const ExportBundle beta = beta_bundle(ExportFormat::Both);
  ASSERT_NE(file_of(beta, "lineage/cccccccc.md"), nullptr);
  for (const bool others : {false, true}) {
    SCOPED_TRACE(others ? "with other files in lineage/" : "alone in lineage/");
    TempDir tmp;
    test::FaultFs disk(tmp.path());
    ScopedFileSystem installed(disk);
    const std::filesystem::path out = tmp.path() / "out";
    std::map<std::string, std::string> mine = {{"lineage/", ""},
                                               {"lineage/cccccccc.md", "mine"}};
    if (others) mine["lineage/deadbeef.md"] = "my notes";
    add_files(out, mine);
    disk.fail(test::FaultFs::Op::Rename, "new/MANIFEST.json|", EIO);
    ASSERT_FALSE(write_export_bundle(out.string(), beta));
    EXPECT_EQ(tree_of(out), mine);
    disk.clear_faults();
    ASSERT_TRUE(write_export_bundle(out.string(), beta));
    mine.erase("lineage/cccccccc.md");
    EXPECT_EQ(tree_of(out), tree_of(beta, mine));
  }
}

TEST(ExportWrite, AnExportReplacesAnEarlierOneWholeAndLeavesOtherFiles) {
  // The other files are there before the first export: in lineage/ too.
  for (const auto* foreign : {&kForeign, &kForeignInLineage}) {
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    add_files(out, *foreign);
    const ExportBundle acme = acme_bundle(ExportFormat::Both);
    ASSERT_TRUE(write_export_bundle(out.string(), acme));
    ASSERT_EQ(paths_of(acme),
              (std::vector<std::string>{"lineage/aaaaaaaa.md", "lineage/bbbbbbbb.md",
                                        "records.json", "chain_links.log", "MANIFEST.json"}));
    EXPECT_EQ(tree_of(out), tree_of(acme, *foreign));

    // Another tenant, then another format: each time exactly that export's
    // files, none of the one before, and the foreign ones untouched; an
    // export without lineage files leaves no lineage/ of its own.
    for (const ExportBundle& next :
         {beta_bundle(ExportFormat::Both), acme_bundle(ExportFormat::Markdown),
          beta_bundle(ExportFormat::Json), acme_bundle(ExportFormat::Both),
          acme_bundle(ExportFormat::Json)}) {
      ASSERT_TRUE(write_export_bundle(out.string(), next));
      EXPECT_EQ(tree_of(out), tree_of(next, *foreign));
    }
  }
}

// A lineage that is not a directory (a file, a link to a directory) is not
// an export's: an export with lineage files fails on it, changing nothing,
// and one without leaves it be.
TEST(ExportWrite, ALineageThatIsNoDirectoryStaysAndStopsOnlyMarkdown) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    ASSERT_TRUE(write_export_bundle(out.string(), acme_bundle(ExportFormat::Json)));
    if (link) {
      std::filesystem::create_directories(tmp.path() / "elsewhere");
      std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", out / "lineage");
    } else {
      std::ofstream(out / "lineage") << "a file";
    }
    const auto before = tree_of(out);
    auto res = write_export_bundle(out.string(), beta_bundle(ExportFormat::Both));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "export: create_dir \"" + (out / "lineage").string() +
                               "\" failed: Not a directory (os error 20)");
    EXPECT_EQ(tree_of(out), before);
    EXPECT_TRUE(!link || std::filesystem::is_empty(tmp.path() / "elsewhere"));

    const ExportBundle json = beta_bundle(ExportFormat::Json);
    ASSERT_TRUE(write_export_bundle(out.string(), json));
    auto want = tree_of(json);
    want.insert({"lineage" + std::string(link ? "/" : ""), link ? "" : "a file"});
    EXPECT_EQ(tree_of(out), want);
  }
}

TEST(ExportWrite, AFailedExportLeavesTheDirectoryAsItWas) {
  using Op = test::FaultFs::Op;
  struct Case {
    Op op;
    std::string part;
    int err;
    int count;
    std::string want;  // with <out> for the export directory; "..." ends a prefix
  };
  const std::string nospace = "No space left on device (os error 28)";
  const std::string eio = "Input/output error (os error 5)";
  const std::vector<Case> cases = {
      // Building the new export beside the old one.
      {Op::Write, "new/lineage/", ENOSPC, 1,
       "export: write \"<out>/lineage/cccccccc.md\" failed: " + nospace},
      {Op::Write, "new/records.json", ENOSPC, 1,
       "export: write \"<out>/records.json\" failed: " + nospace},
      {Op::Write, "new/MANIFEST.json", ENOSPC, 1,
       "export: write \"<out>/MANIFEST.json\" failed: " + nospace},
      {Op::Sync, "new/records.json", EIO, 1, "export: sync \"<out>/records.json\" failed: " + eio},
      {Op::Sync, "new/MANIFEST.json", ENOSPC, 1,
       "export: sync \"<out>/MANIFEST.json\" failed: " + nospace},
      // Moving the old files out of the way.
      {Op::Rename, "out/MANIFEST.json|", EIO, 1,
       "export: write \"<out>/MANIFEST.json\" failed: " + eio},
      {Op::Rename, "out/chain_links.log|", EIO, 1,
       "export: write \"<out>/chain_links.log\" failed: " + eio},
      {Op::Rename, "out/lineage/bbbbbbbb.md|", EIO, 1,
       "export: write \"<out>/lineage/bbbbbbbb.md\" failed: " + eio},
      // Moving the new ones in.
      {Op::Rename, "new/lineage/cccccccc.md|", ENOSPC, 1,
       "export: write \"<out>/lineage/cccccccc.md\" failed: " + nospace},
      {Op::Rename, "new/records.json|", ENOSPC, 1,
       "export: write \"<out>/records.json\" failed: " + nospace},
      {Op::Rename, "new/MANIFEST.json|", EIO, 1,
       "export: write \"<out>/MANIFEST.json\" failed: " + eio},
      // Syncing the directories: once, and every time (the undo's syncs too).
      // The staging directory's old/ is synced before the directory the
      // files left.
      {Op::SyncDir, "/old", EIO, 1, "export: sync \"<out>/.export-staging-..."},
      {Op::SyncDir, "out", EIO, -1, "export: sync \"<out>/.export-staging-..."},
      {Op::SyncDir, "out/lineage", EIO, 1, "export: sync \"<out>/lineage\" failed: " + eio},
  };
  const ExportBundle beta = beta_bundle(ExportFormat::Both);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part + " " + std::to_string(static_cast<int>(c.op)));
    TempDir tmp;
    test::FaultFs disk(tmp.path());
    ScopedFileSystem installed(disk);
    const std::filesystem::path out = tmp.path() / "out";
    ASSERT_TRUE(write_export_bundle(out.string(), acme_bundle(ExportFormat::Both)));
    add_foreign_files(out);
    const auto before = tree_of(out);

    disk.fail(c.op, c.part, c.err, c.count);
    auto res = write_export_bundle(out.string(), beta);
    ASSERT_FALSE(res);
    std::string want = c.want;
    want.replace(want.find("<out>"), 5, out.string());
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(res.error().starts_with(want)) << res.error();
    } else {
      EXPECT_EQ(res.error(), want);
    }
    EXPECT_GE(disk.injected(), 1);
    // The earlier export whole, the foreign files, and no staging directory.
    EXPECT_EQ(tree_of(out), before);

    disk.clear_faults();
    ASSERT_TRUE(write_export_bundle(out.string(), beta));
    EXPECT_EQ(tree_of(out), tree_of(beta, kForeignInLineage));
  }

  // A failure at each rename and each directory sync of the swap, in turn:
  // with other files in lineage/ (its export files move one by one) and
  // without (lineage/ moves whole).
  for (const auto* foreign : {&kForeign, &kForeignInLineage})
  for (const Op op : {Op::Rename, Op::SyncDir}) {
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " after " + std::to_string(skip) +
                   (foreign == &kForeign ? "" : ", other files in lineage/"));
      TempDir tmp;
      test::FaultFs disk(tmp.path());
      ScopedFileSystem installed(disk);
      const std::filesystem::path out = tmp.path() / "out";
      ASSERT_TRUE(write_export_bundle(out.string(), acme_bundle(ExportFormat::Both)));
      add_files(out, *foreign);
      const auto before = tree_of(out);
      disk.fail(op, "", EIO, 1, skip);
      auto res = write_export_bundle(out.string(), beta);
      if (disk.injected() == 0) {
        ASSERT_TRUE(res);
        EXPECT_GT(skip, 5);
        break;
      }
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().starts_with(op == Op::Rename ? "export: write \"" : "export: sync \""))
          << res.error();
      EXPECT_EQ(tree_of(out), before);
    }
  }

  // Into a directory of its own: nothing is left in it, not the lineage/
  // the export made.
  for (const Op op : {Op::Write, Op::Rename}) {
    TempDir tmp;
    test::FaultFs disk(tmp.path());
    ScopedFileSystem installed(disk);
    disk.fail(op, "new/MANIFEST.json", ENOSPC);
    ASSERT_FALSE(write_export_bundle((tmp.path() / "fresh").string(), beta));
    EXPECT_TRUE(tree_of(tmp.path() / "fresh").empty());
  }
}

// The POSIX file system with a call-back before each changing step of an
// export: opening a file to write, renaming, removing, syncing a directory.
class StepFs final : public test::PassThroughFs {
 public:
  using OnStep = std::function<void(std::string_view op, const std::filesystem::path& path)>;
  explicit StepFs(OnStep on_step) : on_step_(std::move(on_step)) {}

  Result<std::unique_ptr<File>> open(const std::filesystem::path& path,
                                     const OpenOptions& options) override {
    if (options.mode != OpenMode::Read) on_step_("open", path);
    return base().open(path, options);
  }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    on_step_("rename", from);
    return base().rename(from, to);
  }
  Result<void> remove(const std::filesystem::path& path) override {
    on_step_("remove", path);
    return base().remove(path);
  }
  Result<void> remove_dir(const std::filesystem::path& dir) override {
    on_step_("remove_dir", dir);
    return base().remove_dir(dir);
  }
  Result<void> sync_dir(const std::filesystem::path& dir) override {
    on_step_("sync_dir", dir);
    return base().sync_dir(dir);
  }

 private:
  OnStep on_step_;
};

bool is_staging(const std::string& rel) {
  return is_export_staging_name(rel.substr(0, rel.find('/')));
}

// What an export interrupted while it replaced `before` by `after` may
// leave: the foreign files untouched; a records.json only with its own
// export's chain_links.log (or none where that export has none); a
// manifest only with exactly the files of its own export; and, as long as
// `after`'s manifest is not in place, each file of `before` either in place
// or in a staging directory's old/. Without `durable_lineage` (after a power
// loss) lineage files of `after` may have lost their unsynced content.
void expect_never_mixed(const std::map<std::string, std::string>& tree, const ExportBundle& before,
                        const ExportBundle& after, const std::map<std::string, std::string>& foreign,
                        bool durable_lineage = true) {
  std::map<std::string, std::string> part;
  for (const auto& [rel, content] : tree) {
    const auto it = foreign.find(rel);
    if (it != foreign.end()) {
      EXPECT_EQ(content, it->second) << rel;
    } else if (!is_staging(rel) && rel != "lineage/") {
      part.emplace(rel, content);
    }
  }
  for (const auto& [rel, content] : foreign) EXPECT_TRUE(tree.count(rel)) << rel;
  auto holds = [&](const std::string& rel, const ExportBundle& b) {
    const auto it = part.find(rel);
    const std::string* want = file_of(b, rel);
    return it != part.end() && want != nullptr && it->second == *want;
  };
  if (part.count("records.json")) {
    const ExportBundle& b = holds("records.json", before) ? before : after;
    EXPECT_TRUE(holds("records.json", b));
    if (file_of(b, "chain_links.log") != nullptr) {
      EXPECT_TRUE(holds("chain_links.log", b));
    } else {
      EXPECT_FALSE(part.count("chain_links.log"));
    }
  }
  if (part.count("MANIFEST.json")) {
    const ExportBundle& b = holds("MANIFEST.json", before) ? before : after;
    std::map<std::string, std::string> want = tree_of(b);
    want.erase("lineage/");
    std::map<std::string, std::string> got = part;
    if (!durable_lineage && &b == &after) {
      for (auto* m : {&want, &got}) {
        for (auto& [rel, content] : *m) {
          if (rel.starts_with("lineage/")) content.clear();
        }
      }
    }
    EXPECT_EQ(got, want);
  }
  if (!holds("MANIFEST.json", after)) {
    for (const auto& [rel, content] : before.files) {
      bool kept = holds(rel, before);
      for (const auto& [stage_rel, stage_content] : tree) {
        if (is_staging(stage_rel) && stage_rel.ends_with("/old/" + rel) && stage_content == content) {
          kept = true;
        }
      }
      EXPECT_TRUE(kept) << rel;
    }
  }
}

// Killed at each step of its build and swap in turn, an export leaves no
// mix of two exports; an export that fails after it loses nothing of the
// earlier export either (until one stands, what the killed one moved aside
// stays); and the next export that stands removes what they left and leaves
// exactly its own files. Both ways: into an export with chain links and
// into one without.
TEST(ExportWrite, AnExportKilledAtAnyStepIsClearedByTheNext) {
  constexpr int kKilled = 42;
  const ExportBundle acme = acme_bundle(ExportFormat::Both);
  const ExportBundle beta = beta_bundle(ExportFormat::Both);
  for (const auto* foreign : {&kForeign, &kForeignInLineage})
  for (const auto& [before, after] : {std::pair{&acme, &beta}, std::pair{&beta, &acme}}) {
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    add_files(out, *foreign);
    int step = 1;
    for (;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step) + " of " +
                   std::string(before == &acme ? "acme to beta" : "beta to acme") +
                   (foreign == &kForeign ? "" : ", other files in lineage/"));
      ASSERT_TRUE(write_export_bundle(out.string(), *before));
      ASSERT_EQ(tree_of(out), tree_of(*before, *foreign));
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int steps = 0;
        StepFs disk([&](std::string_view, const std::filesystem::path&) {
          if (++steps == step) ::_exit(kKilled);
        });
        ScopedFileSystem installed(disk);
        ::_exit(write_export_bundle(out.string(), *after) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) break;  // it got through: every step was tried
      ASSERT_EQ(WEXITSTATUS(status), kKilled);
      expect_never_mixed(tree_of(out), *before, *after, *foreign);
      {
        test::FaultFs disk(tmp.path());
        ScopedFileSystem installed(disk);
        disk.fail(test::FaultFs::Op::Write, "new/records.json", ENOSPC);
        ASSERT_FALSE(write_export_bundle(out.string(), *after));
      }
      expect_never_mixed(tree_of(out), *before, *after, *foreign);
    }
    EXPECT_GT(step, 10);
    EXPECT_EQ(tree_of(out), tree_of(*after, *foreign));
  }
}

// The same for a power loss at each rename and each directory sync: what
// stable storage keeps never mixes two exports either.
TEST(ExportWrite, APowerLossAtAnyStepLeavesNoMix) {
  using Op = test::FaultFs::Op;
  const ExportBundle acme = acme_bundle(ExportFormat::Both);
  const ExportBundle beta = beta_bundle(ExportFormat::Both);
  for (const auto* foreign : {&kForeign, &kForeignInLineage})
  for (const auto& [before, after] : {std::pair{&acme, &beta}, std::pair{&beta, &acme}}) {
    for (const Op op : {Op::Rename, Op::SyncDir}) {
      for (int skip = 0;; ++skip) {
        SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " after " + std::to_string(skip) +
                     (before == &acme ? " acme to beta" : " beta to acme") +
                     (foreign == &kForeign ? "" : ", other files in lineage/"));
        TempDir tmp;
        const std::filesystem::path out = tmp.path() / "out";
        add_files(out, *foreign);
        ASSERT_TRUE(write_export_bundle(out.string(), *before));
        test::FaultFs disk(tmp.path());  // all of it durable
        ScopedFileSystem installed(disk);
        disk.cut_power_at(op, "", skip);
        (void)write_export_bundle(out.string(), *after);
        const bool cut = disk.injected() > 0;
        disk.power_loss();
        if (!cut) {
          EXPECT_GT(skip, 3);
          break;
        }
        expect_never_mixed(tree_of(out), *before, *after, *foreign, /*durable_lineage=*/false);
        ASSERT_TRUE(write_export_bundle(out.string(), *before));
        EXPECT_EQ(tree_of(out), tree_of(*before, *foreign));
      }
    }
  }
}

// A flock that plays a file system refusing locks on directories (with
// dir_refusal) and signals interrupting the wait (interruptions).
int dir_refusal = 0;
bool refuse_only_exclusive = false;  // as an NFS client: a shared flock is granted
int interruptions = 0;
int test_flock(int fd, int operation) {
  if (interruptions > 0) {
    --interruptions;
    errno = EINTR;
    return -1;
  }
  struct stat st {};
  if (dir_refusal != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
      (!refuse_only_exclusive || (operation & LOCK_EX) != 0)) {
    errno = dir_refusal;
    return -1;
  }
  return ::flock(fd, operation);
}
struct ScopedTestFlock {
  ScopedTestFlock() : previous(set_export_flock_call(&test_flock)) {}
  ~ScopedTestFlock() {
    set_export_flock_call(previous);
    dir_refusal = interruptions = 0;
    refuse_only_exclusive = false;
  }
  FlockCall previous;
};

// Whether another open file of `path` could take the flock `operation` now.
bool free_for(const std::filesystem::path& path, int operation) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, operation | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

int os_code(const OrviError& e) {
  const auto* io = e.get_if<OrviError::Io>();
  return io != nullptr ? io->os_code : -1;
}

TEST(ExportDirLockTest, LocksTheDirectoryItselfAndLeavesNoFile) {
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  {
    auto held = ExportDirLock::acquire(dir, ExportDirLock::Mode::Exclusive);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_FALSE(held->on_lock_file());
    EXPECT_FALSE(free_for(dir, LOCK_SH));
  }
  EXPECT_TRUE(free_for(dir, LOCK_EX));
  {
    auto held = ExportDirLock::acquire(dir, ExportDirLock::Mode::Shared);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(free_for(dir, LOCK_SH));
    EXPECT_FALSE(free_for(dir, LOCK_EX));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  auto missing = ExportDirLock::acquire(dir / "none", ExportDirLock::Mode::Shared);
  ASSERT_FALSE(missing);
  EXPECT_EQ(os_code(missing.error()), ENOENT);
}

// A stop test that ends a wait after `polls` polls, counting them.
struct StopAfter {
  int polls;
  std::shared_ptr<int> asked = std::make_shared<int>(0);
  bool operator()() const { return ++*asked >= polls; }
};

// Whether a lock in `mode` on `dir` would have to wait: tried with a stop
// test that gives up at the first poll.
bool waits_for(const std::filesystem::path& dir, ExportDirLock::Mode mode) {
  const StopAfter stop{1};
  auto got = ExportDirLock::acquire(dir, mode, stop);
  if (got) return false;
  EXPECT_EQ(os_code(got.error()), EINTR);
  return *stop.asked == 1;
}

// Where the file system refuses an exclusive flock on a directory (all
// flocks on it, or only exclusive ones, as an NFS client), both modes lock
// the file .export.lock, made where missing, so that imports and exports
// wait for each other there too.
TEST(ExportDirLockTest, FallsBackToALockFileWhereDirectoriesCannotBeLocked) {
  using Mode = ExportDirLock::Mode;
  for (const bool only_exclusive : {false, true})
  for (const int refusal : {EBADF, ENOLCK, EOPNOTSUPP, EINVAL}) {
    SCOPED_TRACE(std::to_string(refusal) + (only_exclusive ? " (exclusive only)" : ""));
    ScopedTestFlock hook;
    dir_refusal = refusal;
    refuse_only_exclusive = only_exclusive;
    TempDir tmp;
    const std::filesystem::path dir = tmp.path() / "out";
    std::filesystem::create_directories(dir);
    const std::filesystem::path lock_file = dir / ".export.lock";
    {
      auto reader = ExportDirLock::acquire(dir, Mode::Shared);
      ASSERT_TRUE(reader) << reader.error().message();
      EXPECT_TRUE(reader->on_lock_file());
      EXPECT_TRUE(free_for(lock_file, LOCK_SH));
      EXPECT_FALSE(free_for(lock_file, LOCK_EX));
      EXPECT_TRUE(free_for(dir, LOCK_EX));
      EXPECT_TRUE(waits_for(dir, Mode::Exclusive));
      EXPECT_FALSE(waits_for(dir, Mode::Shared));
    }
    {
      auto held = ExportDirLock::acquire(dir, Mode::Exclusive);
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_TRUE(held->on_lock_file());
      EXPECT_FALSE(free_for(lock_file, LOCK_SH));
      EXPECT_TRUE(free_for(dir, LOCK_EX));
      EXPECT_TRUE(waits_for(dir, Mode::Shared));
      EXPECT_TRUE(waits_for(dir, Mode::Exclusive));
    }
    EXPECT_TRUE(free_for(lock_file, LOCK_EX));
    // An export there leaves the lock file beside its files.
    const ExportBundle beta = beta_bundle(ExportFormat::Both);
    ASSERT_TRUE(write_export_bundle(dir.string(), beta));
    EXPECT_EQ(tree_of(dir), tree_of(beta, {{".export.lock", ""}}));
  }
}

// A wait for the folder asks its stop test between polls and ends, with
// nothing locked and nothing written, when it answers true.
TEST(ExportDirLockTest, AStopTestEndsAWait) {
  using Mode = ExportDirLock::Mode;
  TempDir tmp;
  const std::filesystem::path out = tmp.path() / "out";
  ASSERT_TRUE(write_export_bundle(out.string(), acme_bundle(ExportFormat::Both)));
  const auto before = tree_of(out);
  for (const Mode holder : {Mode::Shared, Mode::Exclusive}) {
    SCOPED_TRACE(holder == Mode::Shared ? "held shared" : "held exclusively");
    auto held = ExportDirLock::acquire(out, holder);
    ASSERT_TRUE(held);
    const StopAfter stop{5};
    auto res = lock_export_dir(out.string(), stop);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(),
              "export: lock \"" + out.string() + "\" failed: Interrupted system call (os error 4)");
    EXPECT_EQ(*stop.asked, 5);
    EXPECT_EQ(tree_of(out), before);
  }
  // Free, the stop test is never asked.
  const StopAfter never{1};
  ASSERT_TRUE(lock_export_dir(out.string(), never));
  EXPECT_EQ(*never.asked, 0);
}

TEST(ExportDirLockTest, ResumesInterruptedWaitsAndReportsOtherFailures) {
  ScopedTestFlock hook;
  TempDir tmp;
  interruptions = 3;
  {
    auto held = ExportDirLock::acquire(tmp.path(), ExportDirLock::Mode::Exclusive);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(interruptions, 0);
    EXPECT_FALSE(held->on_lock_file());
    EXPECT_FALSE(free_for(tmp.path(), LOCK_SH));
  }
  dir_refusal = EIO;
  const std::filesystem::path out = tmp.path() / "new";
  auto res = write_export_bundle(out.string(), beta_bundle(ExportFormat::Json));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "export: lock \"" + out.string() + "\" failed: Input/output error (os error 5)");
  EXPECT_TRUE(tree_of(out).empty());
}

// A child forked while an export holds the folder's lock does not keep it:
// once the exporting process ends, the folder is free, however long the
// child lives.
TEST(ExportDirLockTest, AForkedChildDoesNotKeepTheLock) {
  TempDir tmp;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t exporter = ::fork();
  ASSERT_GE(exporter, 0);
  if (exporter == 0) {
    ::close(pipe_fds[0]);
    auto held = ExportDirLock::acquire(tmp.path(), ExportDirLock::Mode::Exclusive);
    if (!held) ::_exit(2);
    const pid_t lingering = ::fork();
    if (lingering == 0) {
      // Running: the fork's handlers are done. Then it keeps every
      // descriptor it was given.
      const pid_t me = ::getpid();
      (void)!::write(pipe_fds[1], &me, sizeof me);
      ::pause();
      ::_exit(0);
    }
    ::_exit(lingering > 0 ? 0 : 3);  // ends with the lock held
  }
  ::close(pipe_fds[1]);
  pid_t lingering = -1;
  ASSERT_EQ(::read(pipe_fds[0], &lingering, sizeof lingering),
            static_cast<ssize_t>(sizeof lingering));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(exporter, &status, 0), exporter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(lingering, 0);
  EXPECT_EQ(::kill(lingering, 0), 0);  // still alive
  EXPECT_TRUE(free_for(tmp.path(), LOCK_EX));
  ::kill(lingering, SIGKILL);
}

// A lineage/ holding only an export's files moves aside whole. A file a user
// puts there in the instant between the export's look at it and the move
// goes back into the new lineage/; one that a killed export left in its
// staging directory goes back with the next export, and a staging directory
// holding one whose name is taken again stays.
TEST(ExportWrite, AUsersFileInALineageMovedWholeGoesBack) {
  const ExportBundle acme = acme_bundle(ExportFormat::Both);
  const ExportBundle beta = beta_bundle(ExportFormat::Both);
  {
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    ASSERT_TRUE(write_export_bundle(out.string(), acme));
    int whole_moves = 0;
    StepFs disk([&](std::string_view op, const std::filesystem::path& path) {
      if (op == "rename" && path == out / "lineage") {
        ++whole_moves;
        std::ofstream(out / "lineage" / "late.md") << "mine";
      }
    });
    ScopedFileSystem installed(disk);
    ASSERT_TRUE(write_export_bundle(out.string(), beta));
    EXPECT_EQ(whole_moves, 1);
    EXPECT_EQ(tree_of(out), tree_of(beta, {{"lineage/late.md", "mine"}}));
  }
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "its name taken again" : "its name free");
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    ASSERT_TRUE(write_export_bundle(out.string(), acme));
    const std::filesystem::path left = out / kLeftStaging / "old" / "lineage";
    add_files(left, {{"aaaaaaaa.md", *file_of(acme, "lineage/aaaaaaaa.md")}, {"late.md", "mine"}});
    if (taken) std::ofstream(out / "lineage" / "late.md") << "mine too";
    const auto staged = tree_of(out / kLeftStaging);
    ASSERT_TRUE(write_export_bundle(out.string(), beta));
    if (taken) {
      EXPECT_EQ(tree_of(out / kLeftStaging), staged);
      auto want = tree_of(beta, {{"lineage/late.md", "mine too"}});
      for (const auto& [rel, content] : staged) want[kLeftStaging + "/" + rel] = content;
      want[kLeftStaging + "/"] = "";
      EXPECT_EQ(tree_of(out), want);
    } else {
      EXPECT_EQ(tree_of(out), tree_of(beta, {{"lineage/late.md", "mine"}}));
    }
  }
}

// From the clean-up of earlier staging directories to the removal of its own,
// an export holds the folder's lock: on the folder, or on its lock file where
// the folder cannot be locked.
TEST(ExportWrite, TheWholeExportRunsUnderTheFoldersLock) {
  for (const bool on_lock_file : {false, true}) {
    SCOPED_TRACE(on_lock_file);
    ScopedTestFlock hook;
    dir_refusal = on_lock_file ? EOPNOTSUPP : 0;
    TempDir tmp;
    const std::filesystem::path out = tmp.path() / "out";
    ASSERT_TRUE(write_export_bundle(out.string(), acme_bundle(ExportFormat::Both)));
    std::filesystem::create_directories(out / kLeftStaging / "old");
    std::ofstream(out / kLeftStaging / "old" / "records.json") << "[]";
    const std::filesystem::path locked = on_lock_file ? out / ".export.lock" : out;
    int steps = 0;
    int unlocked = 0;
    StepFs disk([&](std::string_view, const std::filesystem::path&) {
      ++steps;
      if (free_for(locked, LOCK_SH)) ++unlocked;
    });
    ScopedFileSystem installed(disk);
    ASSERT_TRUE(write_export_bundle(out.string(), beta_bundle(ExportFormat::Both)));
    EXPECT_GT(steps, 15);
    EXPECT_EQ(unlocked, 0);
    EXPECT_TRUE(free_for(locked, LOCK_EX));
    EXPECT_FALSE(std::filesystem::exists(out / kLeftStaging));
  }
}

}  // namespace
}  // namespace halvane
